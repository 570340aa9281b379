// taravox_read --mqtt against a real mosquitto started by the test on a free
// loopback port, with the simulated serial counter on a real pseudo-terminal
// and mosquitto_sub as the dashboard: every row in order, the retained
// reading, the last will, a broker that goes away and comes back, one that
// wants a password, and one that speaks TLS with a CA made here.
#include "broker_run.h"
#include "reader_run.h"
#include "serial_case.h"
#include "serial_counter_sim.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>

#include <memory>

using mqtttest::Broker;
using mqtttest::Subscriber;
using mqtttest::lines;
using mqtttest::linesWith;
using mqtttest::msecsOf;
using mqtttest::Topic;
using readertest::ReaderRun;

namespace {

// Whether standard error has `times` lines with that text in them.
bool said(const QString &errors, const QString &part, qsizetype times)
{
    // Counts lines, not occurrences: a text that stands twice on one line counts once. The
    // comparison is exact, so 0 asserts that the message is absent and 1 also fails when the
    // reader repeats itself.
    return linesWith(errors, part) == times;
}

}  // namespace

// The broker tests share one pattern: start a Broker in the test's folder, let a Subscriber take
// its subscription, then run the reader and compare its standard output with what the dashboard
// got. The subscription has to come first, because the Subscriber's -R leaves out retained
// messages and a late one would miss rows for good. The Subscriber is declared after the Broker,
// so it is destroyed first and its process is gone before the broker stops. certificates_ is
// filled once, in initTestCase(), and tls() reads from it.
class TestMqttBroker : public SerialCaseTest {
    Q_OBJECT
    QTemporaryDir certificates_;

    // JSON lines on standard output are what lets the tests compare the printed rows with the
    // published payloads byte for byte. `more` goes last, after the URL that --mqtt takes as its
    // value.
    QStringList readerArguments(const QString &url, const QStringList &more = {}) const
    {
        return serial() + QStringList{QStringLiteral("-f"), QStringLiteral("jsonl"), QStringLiteral("--mqtt"), url} + more;
    }
    static QString urlOf(const Broker &broker, const QString &scheme = QStringLiteral("mqtt"),
                         const QString &host = QStringLiteral("127.0.0.1"))
    {
        return QStringLiteral("%1://%2:%3/%4").arg(scheme, host).arg(broker.port()).arg(Topic);
    }
    QString certificate(const char *name) const { return certificates_.filePath(QLatin1String(name)); }

private Q_SLOTS:
    void initTestCase();
    void everyRowInOrderAndTheLastRetained();
    void lastWillWhenKilled();
    void brokerAwayAndBack_data();
    void brokerAwayAndBack();
    void signalEndsTheRunWhileTheBrokerHangs();
    void password_data();
    void password();
    void tls_data();
    void tls();
    void nameThatDoesNotResolve();
    void passwordLeavesTheReadersEnvironment();
    void startErrors_data();
    void startErrors();
};

// Qt Test runs this once before the first test and skips the tests if it fails.
void TestMqttBroker::initTestCase()
{
    // A CA of the test's own and a server certificate it signed for
    // "localhost" alone.
    QVERIFY(certificates_.isValid());
    // The name goes in as a subjectAltName through a file of its own, which the signing step reads
    // with -extfile. It has to be closed before openssl runs, or the line could still sit in
    // QFile's buffer.
    QFile extensions(certificate("server.ext"));
    QVERIFY(extensions.open(QIODevice::WriteOnly));
    extensions.write("subjectAltName=DNS:localhost\n");
    extensions.close();
    const QString ec = QStringLiteral("ec"), curve = QStringLiteral("ec_paramgen_curve:prime256v1");
    // The order matters: the third step signs the request from the second with the key and
    // certificate from the first. -nodes leaves both private keys without a passphrase, so that
    // neither openssl nor the broker stops to ask for one.
    const QList<QStringList> steps{
        {"req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", certificate("ca.key"), "-out",
         certificate("ca.pem"), "-days", "2", "-subj", "/CN=Taravox test CA"},
        {"req", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", certificate("server.key"), "-out",
         certificate("server.csr"), "-subj", "/CN=localhost"},
        {"x509", "-req", "-in", certificate("server.csr"), "-CA", certificate("ca.pem"), "-CAkey",
         certificate("ca.key"), "-CAcreateserial", "-out", certificate("server.pem"), "-days", "2", "-extfile",
         certificate("server.ext")},
    };
    for (const QStringList &step : steps) {
        // openssl's own words are the failure message, its standard error included, since run()
        // merges the two channels. QVERIFY2 returns at the first step that fails, so a later one
        // doesn't run on missing files.
        QByteArray output;
        QVERIFY2(mqtttest::run(QStringLiteral("openssl"), step, &output) == 0, output.constData());
    }
}

void TestMqttBroker::everyRowInOrderAndTheLastRetained()
{
    Broker broker(dir_->path());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    Subscriber dashboard(broker.port(), Topic);
    QVERIFY(dashboard.ensureRunning());

    // runToEnd() comes back when the reader has ended, after the five rows that -n asks for. What
    // the dashboard printed meanwhile waits in its pipe until waitFor() collects it.
    const auto run = readertest::runToEnd(readerArguments(urlOf(broker), {QStringLiteral("-n"), QStringLiteral("5")}));
    QVERIFY2(run->exitCode() == 0, qPrintable(run->errors()));
    const QList<QByteArray> rows = lines(run->output());
    QCOMPARE(rows.size(), 5);
    // Each row as its JSON line, in order; online while it ran, then offline.
    QVERIFY(dashboard.waitFor([&] { return dashboard.statuses().contains("offline"); }));
    // An exact comparison is possible because "offline" has been waited for: it is published after
    // the last row, so by now the rows are in. A row lost, doubled or out of order fails here.
    QCOMPARE(dashboard.rows(), rows);
    QCOMPARE(dashboard.statuses(), (QList<QByteArray>{"online", "offline"}));
    QVERIFY2(run->errors().contains(QStringLiteral("taravox_read: published 5 rows to %1\n").arg(urlOf(broker))),
             qPrintable(run->errors()));
    // The reader's notes about its connection carry this tag, so a run without trouble must show
    // none of them.
    QCOMPARE(linesWith(run->errors(), QStringLiteral("taravox.mqtt")), 0);

    // A dashboard that connects later has the last reading and the status at once.
    QByteArray retained;
    // Unlike the Subscriber, this one runs without -R, since retained messages are what it is
    // after. -C 2 ends it after two messages; if one is missing, -W 5 ends it after five seconds
    // with an exit code other than 0, so the test fails instead of hanging.
    QCOMPARE(mqtttest::run(QStringLiteral("mosquitto_sub"),
                           {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", Topic, "-t",
                            Topic + QStringLiteral("/status"), "-v", "-C", "2", "-W", "5"},
                           &retained),
             0);
    QList<QByteArray> got = lines(retained);
    // The order in which the two retained messages arrive is not part of the test. Sorted, the
    // reading comes first: both lines begin with the topic, and the space that follows it (0x20)
    // is below the slash of "/status" (0x2f).
    std::sort(got.begin(), got.end());
    QCOMPARE(got, (QList<QByteArray>{Topic.toUtf8() + ' ' + rows.last(), Topic.toUtf8() + "/status offline"}));
}

void TestMqttBroker::lastWillWhenKilled()
{
    Broker broker(dir_->path());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    Subscriber dashboard(broker.port(), Topic);
    QVERIFY(dashboard.ensureRunning());

    // Without -n the reader goes on until a signal ends it.
    ReaderRun run(readerArguments(urlOf(broker)));
    run.start();
    QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= 2; }));
    // One status so far: the broker holds the will back while the connection lives. This makes
    // sure that the "offline" checked below comes from the kill.
    QCOMPARE(dashboard.statuses(), QList<QByteArray>{"online"});
    // Nothing of the reader's own says goodbye: the broker does, for it.
    run.signal(SIGKILL);
    // Waits for a second status whatever it says, so that a wrong one shows up in the comparison
    // below and not as a timeout.
    QVERIFY(dashboard.waitFor([&] { return dashboard.statuses().size() >= 2; }, 10000));
    QCOMPARE(dashboard.statuses(), (QList<QByteArray>{"online", "offline"}));
}

void TestMqttBroker::brokerAwayAndBack_data()
{
    QTest::addColumn<bool>("downAtStart");
    // The two rows differ in what the reader must report first: a broker it had and lost, or one
    // it could not reach at all.
    QTest::newRow("away during the run") << false;
    QTest::newRow("down at the start") << true;
}

void TestMqttBroker::brokerAwayAndBack()
{
    QFETCH(bool, downAtStart);

    // The dashboard's session and what it missed outlive the broker's
    // restart, so that it sees every row however the reconnections fall.
    Broker broker(dir_->path(), {}, true);
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    // -c asks the broker to keep the session and -i names it, since a stored session is found
    // again by its client id. The Subscriber reuses the same arguments when it starts
    // mosquitto_sub again, so it comes back to the same queue.
    Subscriber dashboard(broker.port(), Topic,
                         {QStringLiteral("-c"), QStringLiteral("-i"),
                          QStringLiteral("taravox-dashboard-%1").arg(QCoreApplication::applicationPid())});
    QVERIFY(dashboard.ensureRunning());
    // The dashboard has subscribed by now, so its session exists before the broker goes down. In
    // the other case the stop waits for two rows to arrive, which proves that the reader was
    // connected and has something to lose.
    if (downAtStart)
        broker.stop();

    ReaderRun run(readerArguments(urlOf(broker)));
    run.start();
    if (!downAtStart) {
        QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= 2; }));
        broker.stop();
    }
    // Meanwhile the rows go on at their rate, and trying the broker again
    // costs next to nothing: five seconds of it are far below a second of CPU.
    QVERIFY(run.waitFor([](const QByteArray &out) { return lines(out).size() >= 2; }));
    const qsizetype before = lines(run.output()).size();
    // Measured from here, after at least two rows, so that the cost of starting up is not counted.
    // Five more rows at one a second take about five seconds, and the 0.5 s allowed below is a
    // tenth of that.
    const double cpu = readertest::cpuSeconds(run.readerPid());
    QVERIFY(run.waitFor([&](const QByteArray &out) { return lines(out).size() >= before + 5; }, 10000));
    const double spent = readertest::cpuSeconds(run.readerPid()) - cpu;
    QVERIFY2(spent < 0.5, qPrintable(QStringLiteral("%1 s of CPU while the broker was away").arg(spent)));
    // A restart takes the same port, so the URL the reader was given still holds.
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    // Starts mosquitto_sub again if it ended with the broker. If it kept running, its earlier
    // SUBACK satisfies this at once, before it may have reconnected; no row is lost by that, as
    // the broker queues them for its session.
    QVERIFY(dashboard.ensureRunning());

    // All the rows kept meanwhile come, and the new ones after them.
    const qsizetype kept = lines(run.output()).size();
    // One row more than had been printed when the broker was back: with 9 lines by then, the tenth
    // shows that publishing has moved past the backlog. The bound is long to leave room for the
    // reader's next attempt to connect.
    QVERIFY2(dashboard.waitFor([&] { return dashboard.rows().size() > kept; }, 45000),
             qPrintable(QStringLiteral("%1 of %2 rows").arg(dashboard.rows().size()).arg(kept)));
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    // Read again after the end, because rows were still printed between the count above and the
    // signal.
    const QList<QByteArray> rows = lines(run.output());
    QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= rows.size(); }));
    // Nothing more comes, none twice: the reader has left, so the broker
    // took all of its messages before a marker published after its end, and
    // hands them to the dashboard first.
    QByteArray published;
    // QoS 1 makes mosquitto_pub wait for the broker's acknowledgement before it ends. The marker
    // goes to the status topic, which the dashboard also watches, so it does not mix with the rows
    // compared below.
    QVERIFY2(mqtttest::run(QStringLiteral("mosquitto_pub"), {"-h", "127.0.0.1", "-p", QString::number(broker.port()),
                                                             "-q", "1", "-t", Topic + QStringLiteral("/status"), "-m",
                                                             "marker"},
                           &published) == 0,
             published.constData());
    QVERIFY(dashboard.waitFor([&] { return dashboard.statuses().contains("marker"); }));
    // The wait above asked for at least as many rows, so a duplicate would not have stopped it.
    // This comparison is the one that finds it.
    QCOMPARE(dashboard.rows(), rows);

    // Said once when it went, once when it was back.
    const QString errors = run.errors();
    QVERIFY2(said(errors, QStringLiteral("taravox.mqtt: cannot reach the broker"), downAtStart ? 1 : 0),
             qPrintable(errors));
    QVERIFY2(said(errors, QStringLiteral("taravox.mqtt: lost the broker"), downAtStart ? 0 : 1), qPrintable(errors));
    QVERIFY2(said(errors, QStringLiteral("taravox.mqtt: the broker at %1 is back").arg(urlOf(broker)), 1),
             qPrintable(errors));
    // The total rules out any other note: 1 + 0 + 1 when the broker was down at the start, 0 + 1 +
    // 1 when it went away during the run. A line for each failed attempt would push it over 2.
    QVERIFY2(said(errors, QStringLiteral("taravox.mqtt"), 2), qPrintable(errors));

    // The schedule did not notice: every row on the grid of whole seconds
    // from the first.
    const qint64 first = msecsOf(rows.first());
    for (qsizetype k = 0; k < rows.size(); ++k) {
        // Measured against the first row and not the one before, so that small delays which add up
        // show as well. For k = 2, a row 2030 ms after the first is 30 ms off and passes; a
        // skipped second would put it about 1000 ms off.
        const qint64 off = msecsOf(rows[k]) - first - 1000 * k;
        QVERIFY2(qAbs(off) < 100, qPrintable(QStringLiteral("row %1 is %2 ms off the grid").arg(k).arg(off)));
    }
}

void TestMqttBroker::signalEndsTheRunWhileTheBrokerHangs()
{
    Broker broker(dir_->path());
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    Subscriber dashboard(broker.port(), Topic);
    QVERIFY(dashboard.ensureRunning());
    ReaderRun run(readerArguments(urlOf(broker)));
    run.start();
    // A row that reached the dashboard proves the connection was up before the broker is frozen;
    // otherwise this would test a failed connection instead of a hung one.
    QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= 1; }));

    // A broker that takes nothing more: the rows wait, the run ends as fast
    // on a signal as without a broker, and says what was left.
    broker.freeze();
    // Rows keep being printed with nobody acknowledging them, so some are still unpublished when
    // the signal comes.
    QVERIFY(run.waitFor([](const QByteArray &out) { return lines(out).size() >= 4; }));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    run.signal(SIGTERM);
    // The run waits at most 0.7 s on the network (bench/ measures it); the
    // bound holds on a loaded machine and is still far below a hang.
    QVERIFY(run.finish());
    QVERIFY2(sinceSignal.elapsed() < 5000, qPrintable(QStringLiteral("%1 ms").arg(sinceSignal.elapsed())));
    // Rows left unpublished are reported but don't turn the exit code into a failure. The check
    // below leaves their number open, since it depends on how many the broker took before it
    // froze.
    QVERIFY2(run.exitCode() == 0, qPrintable(run.errors()));
    QVERIFY2(run.errors().contains(QStringLiteral(" not published by the end\n")), qPrintable(run.errors()));
}

void TestMqttBroker::password_data()
{
    QTest::addColumn<QString>("source");   // "file" or "environment"
    // Permission bits of the credentials file, in octal. The environment row has no file, and its
    // 0 is not used.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("warned");

    QTest::newRow("a file kept private") << "file" << 0600 << QByteArray("s3cret-Pa55") << true << false;
    QTest::newRow("a file others can read") << "file" << 0644 << QByteArray("s3cret-Pa55") << true << true;
    QTest::newRow("the environment") << "environment" << 0 << QByteArray("s3cret-Pa55") << true << false;
    // Wrong against the password file, which password() fills with the same correct password for
    // each row here.
    QTest::newRow("a wrong password") << "file" << 0600 << QByteArray("wr0ng-Pa55") << false << false;
}

void TestMqttBroker::password()
{
    QFETCH(QString, source);
    QFETCH(int, mode);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    QFETCH(bool, warned);

    const QString passwords = dir_->filePath(QStringLiteral("passwords"));
    QByteArray output;
    QVERIFY2(mqtttest::run(QStringLiteral("mosquitto_passwd"), {"-b", "-c", passwords, "lab", "s3cret-Pa55"}, &output)
                 == 0,
             output.constData());
    // Naming allow_anonymous here keeps Broker from adding its own line that lets everyone in;
    // without that the wrong password would prove nothing.
    Broker broker(dir_->path(),
                  {QStringLiteral("allow_anonymous false"), QStringLiteral("password_file ") + passwords});
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    // The dashboard logs in with the right password in each case, so that no rows on it means the
    // reader was refused and not the dashboard.
    Subscriber dashboard(broker.port(), Topic, {"-u", "lab", "-P", "s3cret-Pa55"});
    QVERIFY(dashboard.ensureRunning());

    QStringList arguments = readerArguments(urlOf(broker), {QStringLiteral("-n"), QStringLiteral("4")});
    std::unique_ptr<ReaderRun> run;
    if (source == QLatin1String("file")) {
        const QString credentials = dir_->filePath(QStringLiteral("credentials"));
        QFile file(credentials);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("lab\n" + password + '\n');
        file.close();
        // Set after the file is written, because the mode it is created with depends on the umask.
        // The test needs exactly 0600 or 0644, whatever the machine's setting.
        QVERIFY(::chmod(QFile::encodeName(credentials).constData(), mode_t(mode)) == 0);
        run = readertest::runToEnd(arguments << QStringLiteral("--mqtt-credentials") << credentials);
    } else {
        // The reader inherits these from the test's own process. They are removed once the run is
        // over, and before any check that could return early, so that later runs don't pick them
        // up.
        qputenv("TARAVOX_MQTT_USERNAME", "lab");
        qputenv("TARAVOX_MQTT_PASSWORD", password);
        run = readertest::runToEnd(arguments);
        qunsetenv("TARAVOX_MQTT_USERNAME");
        qunsetenv("TARAVOX_MQTT_PASSWORD");
    }

    // The rows go on whatever the broker says.
    QVERIFY2(run->exitCode() == 0, qPrintable(run->errors()));
    const QList<QByteArray> rows = lines(run->output());
    QCOMPARE(rows.size(), 4);
    const QString errors = run->errors();
    // Holds for the wrong password too: neither may turn up in a message.
    QVERIFY2(!errors.contains(QString::fromLatin1(password)), qPrintable(errors));
    QVERIFY2(said(errors, QStringLiteral("others can read it (mode 0644)"), warned ? 1 : 0), qPrintable(errors));
    if (accepted) {
        QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= 4; }));
        QCOMPARE(dashboard.rows(), rows);
        QVERIFY2(said(errors, QStringLiteral("refused"), 0), qPrintable(errors));
    } else {
        QVERIFY2(said(errors, QStringLiteral("taravox.mqtt: the broker at %1 refused the connection (not "
                                                  "authorised)").arg(urlOf(broker)), 1), qPrintable(errors));
        QVERIFY2(said(errors, QStringLiteral("taravox.mqtt"), 1), qPrintable(errors));
        // The four rows of -n 4 are all accounted for: 0 published and 4 left over.
        QVERIFY2(errors.contains(QStringLiteral("published 0 rows to %1; 4 not published by the end")
                                     .arg(urlOf(broker))),
                 qPrintable(errors));
        QVERIFY(dashboard.rows().isEmpty());
    }
}

void TestMqttBroker::tls_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("ourCa");
    QTest::addColumn<bool>("insecure");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("why");

    // The broker's certificate is the same in all four rows; the host in the URL and the reader's
    // options decide the outcome.
    QTest::newRow("verified") << "localhost" << true << false << true << "";
    // The CA is given, so the chain is good and the name alone fails: the address reaches the
    // broker, but the certificate is for "localhost".
    QTest::newRow("a host name not in the certificate") << "127.0.0.1" << true << false << false
                                                        << "host name verification failed";
    // Here the name fits and the CA is the problem: it was made for this run, and without
    // --mqtt-cafile the reader isn't told of it.
    QTest::newRow("a CA the system does not know") << "localhost" << false << false << false
                                                   << "certificate verify failed";
    // Both things that fail above are wrong at once, the address and the unknown CA, so
    // --mqtt-insecure has to waive both checks for the rows to arrive.
    QTest::newRow("no check, asked for") << "127.0.0.1" << false << true << true << "";
}

void TestMqttBroker::tls()
{
    QFETCH(QString, host);
    QFETCH(bool, ourCa);
    QFETCH(bool, insecure);
    QFETCH(bool, accepted);
    QFETCH(QString, why);

    // Broker writes these lines right after its listener line. They don't mention allow_anonymous,
    // so it adds the line that lets clients in without a password.
    Broker broker(dir_->path(), {QStringLiteral("cafile ") + certificate("ca.pem"),
                                 QStringLiteral("certfile ") + certificate("server.pem"),
                                 QStringLiteral("keyfile ") + certificate("server.key")});
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    Subscriber dashboard(broker.port(), Topic, {"-h", "localhost", "--cafile", certificate("ca.pem")});
    QVERIFY(dashboard.ensureRunning());

    QStringList more{QStringLiteral("-n"), QStringLiteral("3")};
    if (ourCa)
        more << QStringLiteral("--mqtt-cafile") << certificate("ca.pem");
    if (insecure)
        more << QStringLiteral("--mqtt-insecure");
    const QString url = urlOf(broker, QStringLiteral("mqtts"), host);
    const auto run = readertest::runToEnd(readerArguments(url, more));
    QVERIFY2(run->exitCode() == 0, qPrintable(run->errors()));
    const QList<QByteArray> rows = lines(run->output());
    QCOMPARE(rows.size(), 3);
    const QString errors = run->errors();
    if (accepted) {
        QVERIFY(dashboard.waitFor([&] { return dashboard.rows().size() >= 3; }));
        QCOMPARE(dashboard.rows(), rows);
        QVERIFY2(said(errors, QStringLiteral("taravox.mqtt"), 0), qPrintable(errors));
    } else {
        // The count of one, together with the total below, shows that the reader doesn't repeat
        // the failure. `why` tells the two kinds apart, so a row can't pass for the other's
        // reason.
        QVERIFY2(said(errors, QStringLiteral("taravox.mqtt: the broker at %1 failed the TLS check (%2); not "
                                                  "trying again in this run").arg(url, why), 1), qPrintable(errors));
        QVERIFY2(said(errors, QStringLiteral("taravox.mqtt"), 1), qPrintable(errors));
        QVERIFY(dashboard.rows().isEmpty());
    }
}

void TestMqttBroker::nameThatDoesNotResolve()
{
    // A name that never resolves (.invalid): said once, and the rows go on
    // while the client tries again.
    const QString url = QStringLiteral("mqtt://no-such-broker.invalid/") + Topic;
    // The URL names no port, while the message expected below has 1883, the default for mqtt.
    const auto run = readertest::runToEnd(readerArguments(url, {QStringLiteral("-n"), QStringLiteral("2")}));
    QVERIFY2(run->exitCode() == 0, qPrintable(run->errors()));
    QCOMPARE(lines(run->output()).size(), 2);
    const QString errors = run->errors();
    QVERIFY2(said(errors,
                  QStringLiteral("taravox.mqtt: cannot reach the broker at mqtt://no-such-broker.invalid:1883/%1 "
                                 "(lookup error); keeping the rows until it is back")
                      .arg(Topic),
                  1),
             qPrintable(errors));
    QVERIFY2(said(errors, QStringLiteral("taravox.mqtt"), 1), qPrintable(errors));
}

void TestMqttBroker::passwordLeavesTheReadersEnvironment()
{
    // What a child of the reader (taravox_plot) would inherit, and what
    // /proc shows: the password is wiped where the environment kept it, and
    // the process that holds it is not dumpable, so that only root may look.
    qputenv("TARAVOX_MQTT_USERNAME", "lab");
    qputenv("TARAVOX_MQTT_PASSWORD", "s3cret-Pa55-in-env");
    // No broker is meant to answer on port 1. The reader keeps its rows and goes on, holding the
    // password, until the SIGTERM below.
    ReaderRun run(readerArguments(QStringLiteral("mqtt://127.0.0.1:1/") + Topic));
    run.start();
    qunsetenv("TARAVOX_MQTT_USERNAME");
    qunsetenv("TARAVOX_MQTT_PASSWORD");
    // Two rows show that the reader is past its start and has dealt with its options, so its
    // environment can be looked at now.
    QVERIFY(run.waitFor([](const QByteArray &out) { return lines(out).size() >= 2; }));
    QFile environ(QStringLiteral("/proc/%1/environ").arg(run.readerPid()));
    if (environ.open(QIODevice::ReadOnly)) {
        const QByteArray text = environ.readAll();
        QVERIFY(text.contains("TARAVOX_MQTT_USERNAME=lab"));   // the file is the right one
        // Looks for the beginning of the password and not the whole, so that a wipe which left its
        // first part behind is found too.
        QVERIFY2(!text.contains("s3cret"), text.constData());
    } else {
        // Being turned away is the expected result for an ordinary user. Root has to get in, so a
        // failure there means something else went wrong, such as a process that is already gone.
        QVERIFY2(::geteuid() != 0, "root reads any process's environment");
        QCOMPARE(environ.error(), QFileDevice::OpenError);
    }
    run.signal(SIGTERM);
    QVERIFY(run.finish());
    QVERIFY2(!run.errors().contains(QLatin1String("s3cret")), qPrintable(run.errors()));
}

void TestMqttBroker::startErrors_data()
{
    QTest::addColumn<QString>("option");    // --mqtt-credentials or --mqtt-cafile
    QTest::addColumn<QString>("kind");      // what the file is: see makeFile()
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("error");     // %1: the file's name

    const QString credentials = QStringLiteral("--mqtt-credentials"), ca = QStringLiteral("--mqtt-cafile");
    const QString cannot = QStringLiteral("taravox_read: cannot read the credentials in %1: ");
    const QByteArray longLine(1025, 'u');   // a byte over the longest line taken
    QTest::newRow("no credentials file") << credentials << "none" << QByteArray()
                                         << cannot + "No such file or directory\n";
    QTest::newRow("empty credentials file")
        << credentials << "file" << QByteArray()
        << "taravox_read: %1: the first line must be the user name, the second the password\n";
    QTest::newRow("empty user name") << credentials << "file" << QByteArray("\ns3cret\n")
                                     << "taravox_read: %1: the first line must be the user name, the second the "
                                        "password\n";
    QTest::newRow("a FIFO") << credentials << "fifo" << QByteArray() << cannot + "a FIFO, not a regular file\n";
    // A kind that begins with a slash is itself the path to use; startErrors() creates nothing for
    // it.
    QTest::newRow("a device") << credentials << "/dev/null" << QByteArray()
                              << cannot + "a device, not a regular file\n";
    QTest::newRow("a directory") << credentials << "directory" << QByteArray()
                                 << cannot + "a directory, not a regular file\n";
    QTest::newRow("a user name too long")
        << credentials << "file" << longLine + "\ns3cret\n"
        << "taravox_read: %1: the user name on line 1 is longer than 1024 bytes: not a credentials file?\n";
    QTest::newRow("a password too long")
        << credentials << "file" << "lab\n" + longLine + "\n"
        << "taravox_read: %1: the password on line 2 is longer than 1024 bytes: not a credentials file?\n";
    // The length is given because a plain C string would end at the NUL. It counts the whole
    // content: 5 bytes up to the first line's end and 7 for the second line make 12; in the next
    // row 4 + 4 + 1 make 9.
    QTest::newRow("a NUL byte in the user name") << credentials << "file" << QByteArray("la\0b\ns3cret\n", 12)
                                                 << "taravox_read: %1: the user name on line 1 has a NUL byte\n";
    QTest::newRow("NUL bytes for a password") << credentials << "file" << QByteArray("lab\n\0\0\0\0\n", 9)
                                              << "taravox_read: %1: the password on line 2 has a NUL byte\n";
    const QString cannotCa = QStringLiteral("taravox_read: cannot read the certificate authorities in %1: ");
    QTest::newRow("CA: a FIFO") << ca << "fifo" << QByteArray() << cannotCa + "a FIFO, not a regular file\n";
    QTest::newRow("CA: a directory") << ca << "directory" << QByteArray()
                                     << cannotCa + "a directory, not a regular file\n";
    QTest::newRow("CA: no such file") << ca << "none" << QByteArray() << cannotCa + "No such file or directory\n";
}

void TestMqttBroker::startErrors()
{
    QFETCH(QString, option);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(QString, error);

    // Kind "none" passes through the branches below without a file being made, which leaves a path
    // where nothing exists.
    QString path = kind.startsWith(QLatin1Char('/')) ? kind : dir_->filePath(QStringLiteral("given"));
    if (kind == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    } else if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkdir(path));
    }
    // Found out before the port's lines move: no rows, no header, exit 1;
    // a FIFO that nobody writes to holds nothing up.
    const QString scheme = option == QLatin1String("--mqtt-cafile") ? QStringLiteral("mqtts") : QStringLiteral("mqtt");
    QElapsedTimer took;
    took.start();
    const auto run =
        readertest::runToEnd(readerArguments(scheme + QStringLiteral("://127.0.0.1:1/") + Topic, {option, path}));
    // Opening a FIFO for reading normally blocks until someone opens it to write, and nobody does
    // here. A reader stuck that way would go over this bound.
    QVERIFY2(took.elapsed() < 8000, qPrintable(QStringLiteral("%1 ms").arg(took.elapsed())));
    QCOMPARE(run->exitCode(), 1);
    QCOMPARE(run->output(), QByteArray());
    // Compared whole, so the one message is all that standard error may hold: no second complaint,
    // and no note about a broker.
    QCOMPARE(run->errors(), error.arg(path));
    // The simulated counter must not have been asked for anything, which confirms that the file is
    // checked before the serial side starts.
    QCOMPARE(sim_->requests(), 0);
}

// A QCoreApplication is enough for processes and timers, so the test runs without a display. The
// include below is needed because the Q_OBJECT class is defined in this source and not in a
// header.
QTEST_GUILESS_MAIN(TestMqttBroker)
#include "tst_mqtt_broker.moc"
