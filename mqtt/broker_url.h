// Where the rows go: mqtt://HOST[:PORT]/TOPIC, or mqtts:// for TLS.
#pragma once

#include <QString>

#include <optional>

namespace mqtt {

struct BrokerUrl {
    bool tls = false;
    QString host;    // a name, an IPv4 address, or an IPv6 address without its brackets
    int port = 0;    // 1883, or 8883 for TLS, unless the URL names one
    QString topic;   // where each row goes; its status goes to topic + "/status"

    QString statusTopic() const { return topic + QStringLiteral("/status"); }
    // The URL again, with the port always shown: what the messages name.
    QString text() const;
};

// None, with the reason in error, for anything but a well-formed URL whose
// topic a client may publish to (no wildcards, no empty levels).
std::optional<BrokerUrl> parseBrokerUrl(const QString &text, QString &error);

}  // namespace mqtt
