// The parts of publishing to a broker that need no broker: the URL, the
// options that go with it, the bound on the rows kept, the credentials file.
#include "broker_sink.h"
#include "credentials.h"
#include "options.h"
#include "outbox.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

class TestMqttParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void url_data();
    void url();
    void commandLine_data();
    void commandLine();
    void outboxKeepsTheNewestInOrder_data();
    void outboxKeepsTheNewestInOrder();
    void outboxHandsOverAWindowAndCountsAcknowledgements();
    void credentialsFile_data();
    void credentialsFile();
    void credentialsFromTheEnvironment_data();
    void credentialsFromTheEnvironment();
    void credentialsOnlyFromARegularFile_data();
    void credentialsOnlyFromARegularFile();
    void passwordLeavesTheEnvironment();
    void noCoreDumpWhileAPasswordIsHeld_data();
    void noCoreDumpWhileAPasswordIsHeld();
};

void TestMqttParts::url_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");   // empty: refused
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("why");    // part of the reason for a refusal

    QTest::newRow("host and topic") << "mqtt://broker/lab/counter" << "broker" << 1883 << "lab/counter" << false << "";
    QTest::newRow("port") << "mqtt://127.0.0.1:18830/t" << "127.0.0.1" << 18830 << "t" << false << "";
    QTest::newRow("TLS, its own port") << "mqtts://broker.lab.example/a/b/c" << "broker.lab.example" << 8883
                                       << "a/b/c" << true << "";
    QTest::newRow("IPv6") << "mqtt://[::1]:1884/t" << "::1" << 1884 << "t" << false << "";
    QTest::newRow("topic with dashes and dots") << "mqtt://h/lab-2/bench.1/counter_a" << "h" << 1883
                                                << "lab-2/bench.1/counter_a" << false << "";
    QTest::newRow("other scheme") << "http://broker/t" << "" << 0 << "" << false << "mqtt://HOST";
    QTest::newRow("no scheme") << "broker/t" << "" << 0 << "" << false << "mqtt://HOST";
    QTest::newRow("no topic") << "mqtt://broker" << "" << 0 << "" << false << "mqtt://HOST";
    QTest::newRow("empty topic") << "mqtt://broker/" << "" << 0 << "" << false << "no topic";
    QTest::newRow("empty host") << "mqtt:///t" << "" << 0 << "" << false << "mqtt://HOST";
    QTest::newRow("port 0") << "mqtt://broker:0/t" << "" << 0 << "" << false << "1 to 65535";
    QTest::newRow("port too big") << "mqtt://broker:65536/t" << "" << 0 << "" << false << "1 to 65535";
    QTest::newRow("port not a number") << "mqtt://broker:x/t" << "" << 0 << "" << false << "mqtt://HOST";
    QTest::newRow("wildcard +") << "mqtt://broker/lab/+" << "" << 0 << "" << false << "wildcards";
    QTest::newRow("wildcard #") << "mqtt://broker/lab/#" << "" << 0 << "" << false << "wildcards";
    QTest::newRow("broker's own topics") << "mqtt://broker/$SYS/x" << "" << 0 << "" << false << "belong to the broker";
    QTest::newRow("double slash") << "mqtt://broker/lab//c" << "" << 0 << "" << false << "empty level";
    QTest::newRow("trailing slash") << "mqtt://broker/lab/" << "" << 0 << "" << false << "empty level";
    QTest::newRow("a query") << "mqtt://broker/t?x=1" << "" << 0 << "" << false << "?";
    QTest::newRow("a space") << "mqtt://broker/a b" << "" << 0 << "" << false << "space";
    QTest::newRow("password in the URL") << "mqtt://user:secret@broker/t" << "" << 0 << "" << false
                                         << "--mqtt-credentials";
    QTest::newRow("password, no topic") << "mqtt://user:secret@broker" << "" << 0 << "" << false
                                        << "--mqtt-credentials";
    QTest::newRow("brackets without IPv6") << "mqtt://[127.0.0.1]/t" << "" << 0 << "" << false << "IPv6";
}

void TestMqttParts::url()
{
    QFETCH(QString, text);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, topic);
    QFETCH(bool, tls);
    QFETCH(QString, why);

    QString error;
    const std::optional<mqtt::BrokerUrl> url = mqtt::parseBrokerUrl(text, error);
    if (host.isEmpty()) {
        QVERIFY(!url);
        QVERIFY2(error.startsWith(QStringLiteral("bad value '%1' for --mqtt: ").arg(text)), qPrintable(error));
        QVERIFY2(error.contains(why), qPrintable(error));
        return;
    }
    QVERIFY2(url, qPrintable(error));
    QCOMPARE(url->host, host);
    QCOMPARE(url->port, port);
    QCOMPARE(url->topic, topic);
    QCOMPARE(url->tls, tls);
    QCOMPARE(url->statusTopic(), topic + QStringLiteral("/status"));
    // What the messages name parses back to the same broker and topic.
    const std::optional<mqtt::BrokerUrl> again = mqtt::parseBrokerUrl(url->text(), error);
    QVERIFY(again && again->host == host && again->port == port && again->topic == topic && again->tls == tls);
}

void TestMqttParts::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");   // empty: accepted

    const QString url = QStringLiteral("mqtt://localhost/lab/c");
    const QString tlsUrl = QStringLiteral("mqtts://localhost/lab/c");
    QTest::newRow("no broker") << QStringList{} << "";
    QTest::newRow("a broker") << QStringList{"--mqtt", url} << "";
    QTest::newRow("credentials") << QStringList{"--mqtt", url, "--mqtt-credentials", "f"} << "";
    QTest::newRow("TLS with a CA") << QStringList{"--mqtt", tlsUrl, "--mqtt-cafile", "ca.pem"} << "";
    QTest::newRow("TLS, insecure") << QStringList{"--mqtt", tlsUrl, "--mqtt-insecure"} << "";
    QTest::newRow("credentials without a broker") << QStringList{"--mqtt-credentials", "f"}
                                                  << "--mqtt-credentials goes with --mqtt";
    QTest::newRow("CA without a broker") << QStringList{"--mqtt-cafile", "ca.pem"} << "--mqtt-cafile goes with --mqtt";
    QTest::newRow("CA without TLS") << QStringList{"--mqtt", url, "--mqtt-cafile", "ca.pem"}
                                    << "--mqtt-cafile goes with an mqtts:// URL";
    QTest::newRow("insecure without TLS") << QStringList{"--mqtt", url, "--mqtt-insecure"}
                                          << "--mqtt-insecure goes with an mqtts:// URL";
    QTest::newRow("empty credentials name") << QStringList{"--mqtt", url, "--mqtt-credentials", ""}
                                            << "--mqtt-credentials needs a file name";
    QTest::newRow("a bad URL") << QStringList{"--mqtt", "mqtt://h"} << "bad value 'mqtt://h' for --mqtt";
    QTest::newRow("no URL") << QStringList{"--mqtt"} << "missing value after '--mqtt'";
}

void TestMqttParts::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    const recorder::CommandLine c = recorder::parseCommandLine(QStringList{"taravox_read"} + arguments);
    if (!error.isEmpty()) {
        QCOMPARE(c.action, recorder::CommandLine::UsageError);
        QVERIFY2(c.text.startsWith(error), qPrintable(c.text));
        return;
    }
    QCOMPARE(c.action, recorder::CommandLine::Read);
    QCOMPARE(c.options.mqtt.has_value(), arguments.contains(QStringLiteral("--mqtt")));
    if (c.options.mqtt) {
        QCOMPARE(c.options.mqtt->url.host, QStringLiteral("localhost"));
        QCOMPARE(c.options.mqtt->insecure, arguments.contains(QStringLiteral("--mqtt-insecure")));
        QCOMPARE(c.options.mqtt->caFile.isEmpty(), !arguments.contains(QStringLiteral("--mqtt-cafile")));
    }
}

namespace {

rows::Row rowAt(qint64 second)
{
    rows::Row row;
    row.time = QDateTime::fromSecsSinceEpoch(1767000000 + second, Qt::UTC);
    row.status = rows::Status::Ok;
    row.frequencyHz = std::int32_t(second);
    return row;
}

}  // namespace

void TestMqttParts::outboxKeepsTheNewestInOrder_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("firstKept");   // the frequency of the oldest row kept
    QTest::addColumn<int>("dropped");

    QTest::newRow("below the bound") << 10 << 7 << 0 << 0;
    QTest::newRow("at the bound") << 10 << 10 << 0 << 0;
    QTest::newRow("one over") << 10 << 11 << 1 << 1;
    QTest::newRow("far over") << 10 << 1000 << 990 << 990;
    QTest::newRow("no room at all") << 0 << 5 << -1 << 5;
}

void TestMqttParts::outboxKeepsTheNewestInOrder()
{
    QFETCH(int, capacity);
    QFETCH(int, added);
    QFETCH(int, firstKept);
    QFETCH(int, dropped);

    mqtt::Outbox outbox{std::size_t(capacity), std::size_t(capacity) + 1};
    for (int i = 0; i < added; ++i)
        outbox.add(rowAt(i));
    QCOMPARE(outbox.dropped(), qint64(dropped));
    QCOMPARE(outbox.waiting(), std::size_t(added - dropped));
    // Handed over oldest first, and each once.
    int mid = 1;
    for (int expected = firstKept; outbox.canSend(); ++expected) {
        QCOMPARE(outbox.next().frequencyHz, expected);
        outbox.sent(mid++);
        QVERIFY(outbox.acknowledged(mid - 1));
    }
    QVERIFY(outbox.empty());
    QCOMPARE(outbox.published(), qint64(added - dropped));
}

void TestMqttParts::outboxHandsOverAWindowAndCountsAcknowledgements()
{
    mqtt::Outbox outbox(100, 3);
    for (int i = 0; i < 5; ++i)
        outbox.add(rowAt(i));
    for (int mid = 10; mid < 13; ++mid) {
        QVERIFY(outbox.canSend());
        outbox.sent(mid);
    }
    // A full window waits for an acknowledgement.
    QVERIFY(!outbox.canSend());
    QCOMPARE(outbox.inFlight(), std::size_t(3));
    QVERIFY(!outbox.acknowledged(99));   // not one of ours: the status
    QVERIFY(outbox.acknowledged(11));
    QVERIFY(!outbox.acknowledged(11));   // counted once
    QVERIFY(outbox.canSend());
    QCOMPARE(outbox.next().frequencyHz, 3);
    QCOMPARE(outbox.published(), qint64(1));
    // Rows in flight are not dropped for new ones: they are the library's now.
    mqtt::Outbox small(1, 3);
    small.add(rowAt(0));
    small.sent(1);
    small.add(rowAt(1));
    small.add(rowAt(2));
    QCOMPARE(small.inFlight(), std::size_t(1));
    QCOMPARE(small.waiting(), std::size_t(1));
    QCOMPARE(small.next().frequencyHz, 2);
    QCOMPARE(small.dropped(), qint64(1));
}

void TestMqttParts::credentialsFile_data()
{
    QTest::addColumn<QByteArray>("content");   // null: no such file
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("user");      // empty: refused
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("warned");

    QTest::newRow("user and password, 0600") << QByteArray("lab\ns3cret\n") << 0600 << QByteArray("lab")
                                             << QByteArray("s3cret") << false;
    QTest::newRow("no last line end") << QByteArray("lab\ns3cret") << 0600 << QByteArray("lab") << QByteArray("s3cret")
                                      << false;
    QTest::newRow("CRLF") << QByteArray("lab\r\ns3 cret\r\n") << 0400 << QByteArray("lab") << QByteArray("s3 cret")
                          << false;
    QTest::newRow("a user alone") << QByteArray("lab\n") << 0600 << QByteArray("lab") << QByteArray() << false;
    QTest::newRow("readable by the group") << QByteArray("lab\npa55-w0rd\n") << 0640 << QByteArray("lab")
                                           << QByteArray("pa55-w0rd") << true;
    QTest::newRow("readable by all") << QByteArray("lab\npa55-w0rd\n") << 0644 << QByteArray("lab")
                                     << QByteArray("pa55-w0rd") << true;
    QTest::newRow("empty file") << QByteArray("") << 0600 << QByteArray() << QByteArray() << false;
    QTest::newRow("empty first line") << QByteArray("\nx\n") << 0600 << QByteArray() << QByteArray() << false;
    QTest::newRow("no such file") << QByteArray() << 0 << QByteArray() << QByteArray() << false;
    // The longest line taken, and a byte more: said, never cut.
    const QByteArray longest(mqtt::Credentials::LongestLine, 'u');
    QTest::newRow("the longest user name") << longest + "\ns3cret\n" << 0600 << longest << QByteArray("s3cret")
                                           << false;
    QTest::newRow("the longest password, CRLF") << "lab\r\n" + longest + "\r\n" << 0600 << QByteArray("lab")
                                                << longest << false;
    QTest::newRow("a user name too long") << longest + "u\ns3cret\n" << 0600 << QByteArray() << QByteArray() << false;
    QTest::newRow("a password too long") << "lab\n" + longest + "p" << 0600 << QByteArray() << QByteArray() << false;
    QTest::newRow("5000 bytes on the first line") << QByteArray(5000, 'u') + "\nx\n" << 0600 << QByteArray()
                                                  << QByteArray() << false;
    QTest::newRow("NUL bytes only") << QByteArray(64, '\0') << 0600 << QByteArray() << QByteArray() << false;
    QTest::newRow("a NUL in the password") << QByteArray("lab\ns3\0cret\n", 11) << 0600 << QByteArray()
                                           << QByteArray() << false;
    QTest::newRow("a third line, ignored") << QByteArray("lab\ns3cret\nwhatever\n") << 0600 << QByteArray("lab")
                                           << QByteArray("s3cret") << false;
}

void TestMqttParts::credentialsFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(bool, warned);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("broker.credentials"));
    if (!content.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
    }
    const mqtt::CredentialsResult result = mqtt::loadCredentials(path);
    if (user.isEmpty()) {
        QVERIFY(!result.credentials);
        QVERIFY2(result.error.contains(path), qPrintable(result.error));
        return;
    }
    QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
    QVERIFY(result.credentials);
    QCOMPARE(result.credentials->user, user);
    QCOMPARE(result.credentials->password, password);
    QCOMPARE(!result.warning.isEmpty(), warned);
    if (warned) {
        QVERIFY2(result.warning.contains(QStringLiteral("chmod 600 ") + path), qPrintable(result.warning));
        QVERIFY(!result.warning.contains(QString::fromLatin1(password)));
    }
}

void TestMqttParts::credentialsFromTheEnvironment_data()
{
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("given");
    QTest::addColumn<bool>("refused");

    QTest::newRow("neither: anonymous") << QByteArray() << QByteArray() << false << false;
    QTest::newRow("both") << QByteArray("lab") << QByteArray("s3cret") << true << false;
    QTest::newRow("a user alone") << QByteArray("lab") << QByteArray() << true << false;
    QTest::newRow("a password alone") << QByteArray() << QByteArray("s3cret") << false << true;
}

void TestMqttParts::credentialsFromTheEnvironment()
{
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, password);
    QFETCH(bool, given);
    QFETCH(bool, refused);

    const auto set = [](const char *name, const QByteArray &value) {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    };
    set("TARAVOX_MQTT_USERNAME", user);
    set("TARAVOX_MQTT_PASSWORD", password);
    const mqtt::CredentialsResult result = mqtt::loadCredentials(QString());
    qunsetenv("TARAVOX_MQTT_USERNAME");
    qunsetenv("TARAVOX_MQTT_PASSWORD");
    QCOMPARE(result.credentials.has_value(), given);
    QCOMPARE(!result.error.isEmpty(), refused);
    if (given) {
        QCOMPARE(result.credentials->user, user);
        QCOMPARE(result.credentials->password, password);
    }
}

void TestMqttParts::credentialsOnlyFromARegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("why");   // empty: read

    QTest::newRow("a FIFO nobody writes to") << "fifo" << "a FIFO, not a regular file";
    QTest::newRow("a directory") << "directory" << "a directory, not a regular file";
    QTest::newRow("a device") << "/dev/zero" << "a device, not a regular file";
    QTest::newRow("a terminal") << "/dev/ptmx" << "a device, not a regular file";
    QTest::newRow("a link to a regular file") << "link" << "";
}

void TestMqttParts::credentialsOnlyFromARegularFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, why);

    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("given"));
    if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == QLatin1String("link")) {
        QFile file(dir.filePath(QStringLiteral("real")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("lab\ns3cret\n");
        file.close();
        QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0600) == 0);
        QVERIFY(QFile::link(file.fileName(), path));
    } else {
        path = kind;
    }
    // Opened without waiting for a writer, a carrier, anything: a FIFO
    // would block this thread for ever otherwise.
    const mqtt::CredentialsResult result = mqtt::loadCredentials(path);
    if (why.isEmpty()) {
        QVERIFY2(result.credentials, qPrintable(result.error));
        QCOMPARE(result.credentials->password, QByteArray("s3cret"));
        return;
    }
    QVERIFY(!result.credentials);
    QCOMPARE(result.error, QStringLiteral("cannot read the credentials in %1: %2").arg(path, why));
    QCOMPARE(mqtt::regularFileProblem(path), why);
}

void TestMqttParts::passwordLeavesTheEnvironment()
{
    qputenv("TARAVOX_MQTT_USERNAME", "lab");
    qputenv("TARAVOX_MQTT_PASSWORD", "s3cret-Pa55");
    const char *where = std::getenv("TARAVOX_MQTT_PASSWORD");
    QVERIFY(where);
    const mqtt::CredentialsResult result = mqtt::loadCredentials(QString());
    QVERIFY(result.credentials);
    QCOMPARE(result.credentials->password, QByteArray("s3cret-Pa55"));
    // Gone from the environment a child would inherit, and wiped where the
    // environment kept it (glibc never frees what setenv() made).
    QVERIFY(!qEnvironmentVariableIsSet("TARAVOX_MQTT_PASSWORD"));
    QCOMPARE(QByteArray(where, 11), QByteArray(11, '\0'));
    QCOMPARE(qgetenv("TARAVOX_MQTT_USERNAME"), QByteArray("lab"));
    qunsetenv("TARAVOX_MQTT_USERNAME");
}

void TestMqttParts::noCoreDumpWhileAPasswordIsHeld_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("dumpable");

    QTest::newRow("a user name alone") << QByteArray() << true;
    QTest::newRow("a password") << QByteArray("s3cret") << false;
}

void TestMqttParts::noCoreDumpWhileAPasswordIsHeld()
{
    QFETCH(QByteArray, password);
    QFETCH(bool, dumpable);

    // In a child, which this test's own dumpable state must outlive.
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_DUMPABLE, 1);
        qputenv("TARAVOX_MQTT_USERNAME", "lab");
        if (!password.isEmpty())
            qputenv("TARAVOX_MQTT_PASSWORD", password);
        QString error;
        mqtt::Settings settings;
        settings.url = *mqtt::parseBrokerUrl(QStringLiteral("mqtt://127.0.0.1:1/lab/c"), error);
        mqtt::BrokerSink sink(settings);
        if (!sink.start(error))
            ::_exit(3);
        const int state = ::prctl(PR_GET_DUMPABLE);
        sink.finish();
        ::_exit(state == 1 ? 1 : state == 0 ? 0 : 2);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), dumpable ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestMqttParts)
#include "tst_mqtt_parts.moc"
