/*
 * Turns the text of a broker URL into its parts and back. parseBrokerUrl first looks for a user
 * name, then matches the whole text against one pattern, then checks port and topic by value,
 * since the pattern takes any digits and any topic. The first rule broken ends the parse with its
 * reason in error.
 */
#include "broker_url.h"

#include <QRegularExpression>

namespace mqtt {

namespace {

QString topicProblem(const QString &topic)
{
    if (topic.isEmpty())
        return QStringLiteral("no topic after the host");
    if (topic.contains(QLatin1Char('+')) || topic.contains(QLatin1Char('#')))
        return QStringLiteral("a topic to publish to has no wildcards (+, #)");
    if (topic.startsWith(QLatin1Char('$')))
        return QStringLiteral("topics that start with $ belong to the broker");
    // Splitting "a//b" gives "a", "" and "b"; a leading or trailing slash gives an empty part too.
    if (topic.split(QLatin1Char('/')).contains(QString()))
        return QStringLiteral("the topic has an empty level (a leading, trailing or double /)");
    for (const QChar c : topic) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('?') || c == QLatin1Char('%')
            || c.isSpace())
            return QStringLiteral("the topic has a space, a control character, ? or %");
    }
    // What fits an MQTT string, in UTF-8, with "/status" added.
    if (topic.toUtf8().size() + 7 > 65535)
        return QStringLiteral("the topic is too long");
    return {};
}

}  // namespace

QString BrokerUrl::text() const
{
    // The brackets stripped in parsing return here, or the colons of "::1" would run into the
    // port's.
    const QString shownHost = host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1://%2:%3/%4").arg(tls ? QLatin1String("mqtts") : QLatin1String("mqtt"), shownHost)
        .arg(port)
        .arg(topic);
}

std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString &error)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^(mqtts?)://(\\[[0-9A-Fa-f:.]+\\]|[A-Za-z0-9._-]+)(?::([0-9]{1,5}))?/(.*)$"));
    const auto bad = [&](const QString &why) {
        error = QStringLiteral("bad value '%1' for --mqtt: %2").arg(text, why);
        return std::nullopt;
    };
    const qsizetype at = text.indexOf(QLatin1Char('@')), topicStart = text.indexOf(QLatin1Char('/'), 8);
    if (at >= 0 && (topicStart < 0 || at < topicStart))
        return bad(QStringLiteral("a user name or password does not belong in the URL, where ps shows it to "
                                  "everyone; use --mqtt-credentials or TARAVOX_MQTT_USERNAME/TARAVOX_MQTT_PASSWORD"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return bad(QStringLiteral("mqtt://HOST[:PORT]/TOPIC or mqtts://HOST[:PORT]/TOPIC"));

    BrokerUrl url;
    url.tls = m.captured(1) == QLatin1String("mqtts");
    url.host = m.captured(2);
    if (url.host.startsWith(QLatin1Char('['))) {
        url.host = url.host.mid(1, url.host.size() - 2);
        if (!url.host.contains(QLatin1Char(':')))
            return bad(QStringLiteral("brackets are for an IPv6 address"));
    }
    url.port = url.tls ? 8883 : 1883;
    if (m.hasCaptured(3) && !m.captured(3).isEmpty()) {
        // At most five digits match, so toInt cannot overflow; 0 and 65536 to 99999 are left to
        // refuse.
        url.port = m.captured(3).toInt();
        if (url.port < 1 || url.port > 65535)
            return bad(QStringLiteral("the port is 1 to 65535"));
    }
    url.topic = m.captured(4);
    if (const QString problem = topicProblem(url.topic); !problem.isEmpty())
        return bad(problem);
    return url;
}

}  // namespace mqtt
