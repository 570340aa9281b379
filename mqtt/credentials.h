// The user name and password for the broker: from a file the user keeps
// private, or from the environment; never from the command line, where ps
// shows them to every user of the machine.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace mqtt {

struct Credentials {
    QByteArray user;
    QByteArray password;   // may be empty: a user name alone
    Credentials() = default;
    Credentials(const Credentials &) = default;
    Credentials &operator=(const Credentials &) = default;
    ~Credentials() { password.fill('\0'); }   // no copy left behind in freed memory
};

struct CredentialsResult {
    std::optional<Credentials> credentials;   // none: anonymous
    QString error;                            // set: the run cannot start
    QString warning;                          // set: say it and go on
};

// From `path` (its first line the user, its second the password) when given,
// else from TARAVOX_MQTT_USERNAME and TARAVOX_MQTT_PASSWORD.
CredentialsResult loadCredentials(const QString &path);

}  // namespace mqtt
