/*
 * Offers four options about publishing to a broker and turns what the user set into one
 * mqtt::Settings. The same option objects go into the parser and are looked up in it again, so
 * addTo() has to run before the parse and read() after it. An empty result from read() has two
 * meanings, and only usageError tells them apart: untouched when none of the four options was
 * given, filled when they were given wrongly.
 */
#include "mqtt_options.h"

namespace recorder {

MqttOptions::MqttOptions()
    : url_(QStringLiteral("mqtt"),
           QStringLiteral("Also publish each row as its JSON object to a broker: mqtt://HOST[:PORT]/TOPIC, or "
                          "mqtts:// for TLS. QoS 1, retained; online/offline on TOPIC/status."),
           QStringLiteral("URL")),
      credentials_(QStringLiteral("mqtt-credentials"),
                   QStringLiteral("The broker's user name (first line) and password (second line) from FILE, "
                                  "which only you should be able to read. Default: TARAVOX_MQTT_USERNAME and "
                                  "TARAVOX_MQTT_PASSWORD."),
                   QStringLiteral("FILE")),
      caFile_(QStringLiteral("mqtt-cafile"),
              QStringLiteral("With mqtts://: trust the certificate authorities in FILE (PEM) instead of the "
                             "system's."),
              QStringLiteral("FILE")),
      insecure_(QStringLiteral("mqtt-insecure"),
                QStringLiteral("With mqtts://: accept any certificate for any host name. Dangerous: anyone "
                               "between you and the broker can read and change what is sent."))
{
}

void MqttOptions::addTo(QCommandLineParser &parser) const
{
    parser.addOptions({url_, credentials_, caFile_, insecure_});
}

std::optional<mqtt::Settings> MqttOptions::read(const QCommandLineParser &parser, QString &usageError) const
{
    if (!parser.isSet(url_)) {
        // The first one found set is named, in this order. "--mqtt-insecure" alone stops the run
        // instead of being ignored.
        for (const QCommandLineOption *o : {&credentials_, &caFile_, &insecure_})
            if (parser.isSet(*o)) {
                usageError = QStringLiteral("--%1 goes with --mqtt").arg(o->names().constFirst());
                return std::nullopt;
            }
        return std::nullopt;
    }
    mqtt::Settings settings;
    // A refused URL gets no message here, so the caller depends on what this call leaves in
    // usageError.
    const std::optional<mqtt::BrokerUrl> url = mqtt::parseBrokerUrl(parser.value(url_), usageError);
    if (!url)
        return std::nullopt;
    settings.url = *url;
    if (!url->tls)
        for (const QCommandLineOption *o : {&caFile_, &insecure_})
            if (parser.isSet(*o)) {
                usageError = QStringLiteral("--%1 goes with an mqtts:// URL").arg(o->names().constFirst());
                return std::nullopt;
            }
    settings.credentialsPath = parser.value(credentials_);
    settings.caFile = parser.value(caFile_);
    settings.insecure = parser.isSet(insecure_);
    // "--mqtt-credentials=" is set but empty. The path alone would look the same as the option
    // left out, hence the isSet().
    if (parser.isSet(credentials_) && settings.credentialsPath.isEmpty()) {
        usageError = QStringLiteral("--mqtt-credentials needs a file name");
        return std::nullopt;
    }
    if (parser.isSet(caFile_) && settings.caFile.isEmpty()) {
        usageError = QStringLiteral("--mqtt-cafile needs a file name");
        return std::nullopt;
    }
    return settings;
}

}  // namespace recorder
