#include "credentials.h"

#include <QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace mqtt {

namespace {

QByteArray withoutLineEnd(QByteArray line)
{
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

CredentialsResult fromFile(const QString &path)
{
    CredentialsResult result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = QStringLiteral("cannot read the credentials in %1: %2").arg(path, file.errorString());
        return result;
    }
    struct stat st {};
    if (::fstat(file.handle(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        result.warning = QStringLiteral("%1 holds a password and others can read it (mode %2); chmod 600 %1")
                             .arg(path)
                             .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    Credentials credentials;
    credentials.user = withoutLineEnd(file.readLine(4096));
    credentials.password = withoutLineEnd(file.readLine(4096));
    if (credentials.user.isEmpty()) {
        result.error = QStringLiteral("%1: the first line must be the user name, the second the password").arg(path);
        return result;
    }
    result.credentials = credentials;
    return result;
}

}  // namespace

CredentialsResult loadCredentials(const QString &path)
{
    if (!path.isEmpty())
        return fromFile(path);
    CredentialsResult result;
    const QByteArray user = qgetenv("TARAVOX_MQTT_USERNAME");
    const QByteArray password = qgetenv("TARAVOX_MQTT_PASSWORD");
    if (user.isEmpty()) {
        if (!password.isEmpty())
            result.error = QStringLiteral("TARAVOX_MQTT_PASSWORD is set but TARAVOX_MQTT_USERNAME is not");
        return result;
    }
    Credentials credentials;
    credentials.user = user;
    credentials.password = password;
    result.credentials = credentials;
    return result;
}

}  // namespace mqtt
