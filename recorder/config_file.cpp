#include "config_file.h"

#include <QFile>
#include <QRegularExpression>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace recorder {

namespace {

const QString ConfigOptionName = QStringLiteral("--config");

// What the file may not hold: the commands, which are not options of a run,
// and anything like a password. The file is read by whoever may read the
// service's configuration and lands in backups and version control; a
// password in it would be in the clear there.
bool isCommand(const QString &name)
{
    return name == QLatin1String("help") || name == QLatin1String("version") || name == QLatin1String("config")
        || name == QLatin1String("list");
}

bool looksLikeASecret(const QString &name)
{
    static const QRegularExpression secret(QStringLiteral("pass|secret|token"));
    return secret.match(name).hasMatch();
}

// Qt's parser finds these before any of ours: they say the line is wrong
// whatever the other lines hold.
bool isSyntaxError(const QString &error)
{
    return error.startsWith(QLatin1String("unknown option")) || error.startsWith(QLatin1String("missing value"))
        || error.startsWith(QLatin1String("unexpected value"));
}

QString lineError(const QString &path, int line, const QString &what)
{
    return QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(what);
}

// The check of one line that needs no other line, or what is wrong with it.
QString checkAlone(const QString &name, const QString &argument)
{
    if (isCommand(name))
        return QStringLiteral("'%1' is not an option of a run and has no place in a file").arg(name);
    if (looksLikeASecret(name))
        return QStringLiteral("'%1': no password in this file, where anyone who may read the configuration "
                              "reads it; the broker's user name and password go in the file that "
                              "mqtt-credentials names (readable by the reader alone) or in "
                              "TARAVOX_MQTT_USERNAME and TARAVOX_MQTT_PASSWORD")
            .arg(name);
    if (name.size() == 1)
        return QStringLiteral("'%1': one-letter names are for the command line; write the long name").arg(name);
    const CommandLine alone = parseCommandLine({QStringLiteral("taravox_read"), argument});
    if (alone.action == CommandLine::UsageError && isSyntaxError(alone.text)) {
        if (alone.text.startsWith(QLatin1String("unknown option")))
            return QStringLiteral("unknown option '%1'").arg(name);
        if (alone.text.startsWith(QLatin1String("missing value")))
            return QStringLiteral("'%1' needs a value: %1 = VALUE").arg(name);
        return QStringLiteral("'%1' is a flag and takes no value: a line '%1' alone sets it").arg(name);
    }
    return {};
}

std::optional<ConfigOption> parseLine(const QString &text, int line, QString &error)
{
    static const QRegularExpression name(QStringLiteral("^[a-z0-9][a-z0-9-]*$"));
    const qsizetype equals = text.indexOf(QLatin1Char('='));
    ConfigOption option;
    option.line = line;
    option.name = (equals < 0 ? text : text.left(equals)).trimmed();
    if (option.name.startsWith(QLatin1Char('-'))) {
        error = QStringLiteral("write the option's name without its dashes: '%1'")
                    .arg(QString(option.name).remove(QRegularExpression(QStringLiteral("^-+"))));
        return std::nullopt;
    }
    if (!name.match(option.name).hasMatch()) {
        error = QStringLiteral("expected 'name = value' or a bare 'name', not '%1'").arg(text);
        return std::nullopt;
    }
    option.argument = QStringLiteral("--") + option.name;
    if (equals >= 0)
        option.argument += QLatin1Char('=') + text.mid(equals + 1).trimmed();
    error = checkAlone(option.name, option.argument);
    if (!error.isEmpty())
        return std::nullopt;
    return option;
}

// The file's bytes, or why there are none. Only a regular file, opened
// without blocking: a FIFO named by mistake must not hang the start.
std::optional<QByteArray> readFile(const QString &path, QString &error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    struct stat st {};
    QByteArray bytes;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = QStringLiteral("cannot read %1: not a regular file").arg(path);
    } else if (st.st_size > LongestConfigFile) {
        error = QStringLiteral("cannot read %1: longer than %2 bytes, which no configuration needs")
                    .arg(path)
                    .arg(LongestConfigFile);
    } else {
        bytes.resize(qsizetype(st.st_size));
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t k = ::read(fd, bytes.data() + done, std::size_t(bytes.size() - done));
            if (k < 0 && errno == EINTR)
                continue;
            if (k < 0) {
                error = QStringLiteral("cannot read %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
                break;
            }
            if (k == 0)
                break;   // shorter now than fstat said
            done += k;
        }
        bytes.truncate(done);
    }
    ::close(fd);
    if (!error.isEmpty())
        return std::nullopt;
    return bytes;
}

CommandLine usageError(const QString &what)
{
    CommandLine result;
    result.action = CommandLine::UsageError;
    result.text = what;
    return result;
}

struct ConfigArgument {
    QString path;        // empty: none given
    QStringList rest;    // the command line without it
    QString error;
};

// --config FILE or --config=FILE, once, out of the command line.
ConfigArgument takeConfigArgument(const QStringList &arguments)
{
    ConfigArgument found;
    int seen = 0;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &a = arguments[i];
        if (i > 0 && a == ConfigOptionName) {
            if (i + 1 >= arguments.size()) {
                found.error = QStringLiteral("--config needs a file name");
                return found;
            }
            found.path = arguments[++i];
            ++seen;
        } else if (i > 0 && a.startsWith(ConfigOptionName + QLatin1Char('='))) {
            found.path = a.mid(ConfigOptionName.size() + 1);
            ++seen;
        } else {
            found.rest << a;
        }
    }
    if (seen > 1)
        found.error = QStringLiteral("--config given more than once: one file holds the options");
    else if (seen == 1 && found.path.isEmpty())
        found.error = QStringLiteral("--config needs a file name");
    return found;
}

bool choosesLink(const QString &argument)
{
    for (const char *name : {"--usb", "--serial"}) {
        const QLatin1String n(name);
        if (argument == n || argument.startsWith(n + QLatin1Char('=')))
            return true;
    }
    return false;
}

// The file's options in front of the command line's. The link is one
// choice: given on the command line, it replaces the file's rather than
// clashing with it.
QStringList combined(const QList<ConfigOption> &fileOptions, const QStringList &commandLine, int leftOut = 0)
{
    const bool linkChosen = std::any_of(commandLine.begin() + 1, commandLine.end(), choosesLink);
    QStringList arguments{commandLine.constFirst()};
    for (const ConfigOption &o : fileOptions)
        if (o.line != leftOut && !(linkChosen && choosesLink(o.argument)))
            arguments << o.argument;
    arguments << commandLine.mid(1);
    return arguments;
}

}  // namespace

ConfigText readConfigText(const QString &path, const QByteArray &text)
{
    ConfigText result;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int line = int(i + 1);
        const QString content = QString::fromUtf8(lines[i]).trimmed();
        if (content.isEmpty() || content.startsWith(QLatin1Char('#')))
            continue;
        QString error;
        if (content.contains(QChar(0)) || content.contains(QChar::ReplacementCharacter))
            error = QStringLiteral("not text: a NUL byte or bytes that are not UTF-8");
        const std::optional<ConfigOption> option = error.isEmpty() ? parseLine(content, line, error) : std::nullopt;
        if (!option) {
            result.options.clear();
            result.error = lineError(path, line, error);
            return result;
        }
        result.options << *option;
    }
    return result;
}

CommandLine parseCommandLineWithConfig(const QStringList &arguments)
{
    const ConfigArgument config = takeConfigArgument(arguments);
    if (!config.error.isEmpty())
        return usageError(config.error);
    if (config.path.isEmpty())
        return parseCommandLine(config.rest);
    QString readError;
    const std::optional<QByteArray> bytes = readFile(config.path, readError);
    if (!bytes)
        return usageError(readError);
    const ConfigText file = readConfigText(config.path, *bytes);
    if (!file.error.isEmpty())
        return usageError(file.error);

    const CommandLine result = parseCommandLine(combined(file.options, config.rest));
    if (result.action != CommandLine::UsageError)
        return result;
    // Which line is to blame: the first whose absence takes the error away.
    // Most errors are one line's; those between options (--mqtt-cafile
    // without --mqtt) are put on the line of the option that needs another.
    for (const ConfigOption &o : file.options) {
        const CommandLine without = parseCommandLine(combined(file.options, config.rest, o.line));
        if (without.action != CommandLine::UsageError || without.text != result.text)
            return usageError(lineError(config.path, o.line, result.text));
    }
    return result;   // the command line's own
}

}  // namespace recorder
