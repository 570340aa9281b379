/*
 * Reads and writes the "address:port" form of a listening address; the pattern checks the shape,
 * and QHostAddress then checks the address itself.
 */
#include "listen_address.h"

#include <QRegularExpression>

namespace metrics {

QString ListenAddress::text() const
{
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return host + QLatin1Char(':') + QString::number(port);
}

std::optional<ListenAddress> parseListenAddress(const QString &text)
{
    // "[::]:9464" captures "::", nothing and "9464"; a bare "9464" fills the third group alone and
    // keeps the default loopback address.
    static const QRegularExpression pattern(
        QStringLiteral("^(?:(?:\\[([0-9A-Fa-f:.]+)\\]|([0-9.]+)):)?([0-9]{1,5})$"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    ListenAddress result;
    // Five digits cannot overflow an int, but 0 and 65536 to 99999 still have to be refused.
    const int port = m.captured(3).toInt();
    if (port < 1 || port > 65535)
        return std::nullopt;
    result.port = quint16(port);
    const QString v6 = m.captured(1), v4 = m.captured(2);
    if (!v6.isEmpty() || !v4.isEmpty()) {
        const QHostAddress::NetworkLayerProtocol wanted =
            v6.isEmpty() ? QAbstractSocket::IPv4Protocol : QAbstractSocket::IPv6Protocol;
        // QHostAddress takes "1.2" for 1.0.0.2; only the four-part form is meant here.
        if (!result.address.setAddress(v6.isEmpty() ? v4 : v6) || result.address.protocol() != wanted
            || (v6.isEmpty() && v4.count(QLatin1Char('.')) != 3))
            return std::nullopt;
    }
    return result;
}

}  // namespace metrics
