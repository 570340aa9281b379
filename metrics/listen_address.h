// Where the metrics endpoint listens, as the user writes it: "9464",
// "0.0.0.0:9464", "[::]:9464". Without an address it is the loopback one, so
// that nothing is reachable from another machine unless asked for.
#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

namespace metrics {

struct ListenAddress {
    QHostAddress address{QHostAddress::LocalHost};
    quint16 port = 0;

    // "127.0.0.1:9464", "[::]:9464": for messages.
    QString text() const;
};

// None for anything but a port (1-65535), optionally after an IPv4 address
// and a colon or an IPv6 address in brackets and a colon.
std::optional<ListenAddress> parseListenAddress(const QString &text);

}  // namespace metrics
