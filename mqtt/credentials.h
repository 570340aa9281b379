// The user name and password for the broker: from a file the user keeps
// private, or from the environment; never from the command line, where ps
// shows them to every user of the machine. A password read from the
// environment leaves it at once, so that no child process inherits it.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace mqtt {

struct Credentials {
    // Longer than any user name or password in real use, and far below the
    // 65535 bytes MQTT allows: a longer line is a mistake (the wrong file),
    // said, never cut.
    static constexpr qsizetype LongestLine = 1024;

    QByteArray user;
    QByteArray password;   // may be empty: a user name alone
    Credentials() = default;
    Credentials(const Credentials &) = default;
    Credentials &operator=(const Credentials &) = default;
    // The last holder of the password's bytes wipes them; copies share them
    // until then. What the client library copies it keeps, which is why the
    // process holding a password makes no core dump (see BrokerSink).
    ~Credentials();
};

struct CredentialsResult {
    std::optional<Credentials> credentials;   // none: anonymous
    QString error;                            // set: the run cannot start
    QString warning;                          // set: say it and go on
};

// From `path` (its first line the user, its second the password) when given,
// else from TARAVOX_MQTT_USERNAME and TARAVOX_MQTT_PASSWORD; the latter is
// wiped and removed from the environment once read.
CredentialsResult loadCredentials(const QString &path);

// Opens `path` for reading if it is a regular file, without waiting on it
// whatever it is (a FIFO nobody writes to, a terminal): the descriptor, or
// -1 and why in `problem`.
int openRegularFile(const QString &path, QString &problem);
// Empty if `path` is a regular file that can be read, else why not.
QString regularFileProblem(const QString &path);

}  // namespace mqtt
