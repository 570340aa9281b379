// The reader's options from --config FILE: what the file's lines give, that
// the command line overrides each of them, and every error with the file
// and the line it names.
#include "config_file.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using recorder::CommandLine;

namespace {

// Every field of the options, in a line a table can hold.
QString described(const recorder::Options &o)
{
    QStringList f;
    f << (o.link == recorder::Options::Link::Serial ? QStringLiteral("serial=") + o.serialPort
                                                     : QStringLiteral("usb=") + o.usbCounter);
    if (o.count)
        f << QStringLiteral("count=%1").arg(*o.count);
    if (o.duration)
        f << QStringLiteral("duration=%1ms").arg(o.duration->count());
    f << QStringLiteral("interval=%1").arg(o.interval.count());
    f << QStringLiteral("format=%1").arg(int(o.format));
    if (!o.outputPath.isEmpty())
        f << QStringLiteral("output=") + o.outputPath;
    if (!o.plotPath.isEmpty())
        f << QStringLiteral("plot=") + o.plotPath;
    if (o.quiet)
        f << QStringLiteral("quiet");
    if (o.metricsAddress)
        f << QStringLiteral("metrics=") + o.metricsAddress->text();
    if (!o.metricsFile.isEmpty())
        f << QStringLiteral("metrics-file=") + o.metricsFile;
    if (o.mqtt) {
        f << QStringLiteral("mqtt=") + o.mqtt->url.text();
        if (!o.mqtt->credentialsPath.isEmpty())
            f << QStringLiteral("mqtt-credentials=") + o.mqtt->credentialsPath;
        if (!o.mqtt->caFile.isEmpty())
            f << QStringLiteral("mqtt-cafile=") + o.mqtt->caFile;
        if (o.mqtt->insecure)
            f << QStringLiteral("mqtt-insecure");
    }
    return f.join(QLatin1Char(' '));
}

}  // namespace

class TestReaderConfig : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void options_data();
    void options();
    void files_data();
    void files();

private:
    QTemporaryDir dir_;
};

void TestReaderConfig::initTestCase()
{
    QVERIFY(dir_.isValid());
}

void TestReaderConfig::options_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QStringList>("commandLine");
    QTest::addColumn<QString>("expected");   // the options, or the error with "FILE" for the file's path

    const QString defaults = QStringLiteral("usb= interval=1 format=0");
    QTest::newRow("empty file") << QByteArray() << QStringList() << defaults;
    QTest::newRow("comments and blank lines")
        << QByteArray("# bench 1\n\n   \n  # indented comment\ninterval = 5\n") << QStringList()
        << "usb= interval=5 format=0";
    QTest::newRow("every option")
        << QByteArray("serial = /dev/serial/by-id/usb-X-if00-port0\ncount=7\nduration = 2h\ninterval = 5\n"
                      "format = influx\noutput = /var/lib/taravox/bench1/%Y-%m-%d.csv\nplot = run.svg\nquiet\n"
                      "metrics = 0.0.0.0:9464\nmetrics-file = /run/x.prom\nmqtt = mqtts://broker.lab/lab/bench1\n"
                      "mqtt-credentials = /etc/taravox/bench1.mqtt\nmqtt-cafile = /etc/ca.pem\nmqtt-insecure\n")
        << QStringList()
        << "serial=/dev/serial/by-id/usb-X-if00-port0 count=7 duration=7200000ms interval=5 format=2 "
           "output=/var/lib/taravox/bench1/%Y-%m-%d.csv plot=run.svg quiet metrics=0.0.0.0:9464 "
           "metrics-file=/run/x.prom mqtt=mqtts://broker.lab:8883/lab/bench1 mqtt-credentials=/etc/taravox/bench1.mqtt "
           "mqtt-cafile=/etc/ca.pem mqtt-insecure";
    QTest::newRow("a value keeps its inner spaces and = signs")
        << QByteArray("output =  my runs/a=b.csv  \r\n") << QStringList() << defaults + " output=my runs/a=b.csv";
    QTest::newRow("usb, bare and by port") << QByteArray("usb = 1-2.3\n") << QStringList() << "usb=1-2.3 interval=1 format=0";
    QTest::newRow("usb alone is any counter") << QByteArray("usb\n") << QStringList() << defaults;

    // The command line wins, option by option: the last value given.
    const QByteArray everything("serial = COM1\ncount = 7\nduration = 2h\ninterval = 5\nformat = influx\n"
                                "output = a.csv\nplot = a.svg\nmetrics = 9464\nmetrics-file = a.prom\n"
                                "mqtt = mqtts://a.lab/a\nmqtt-credentials = a.mqtt\nmqtt-cafile = a.pem\n");
    QTest::newRow("the command line overrides each option")
        << everything
        << QStringList{"--serial", "COM2", "-n", "3", "-t", "90", "-i", "2", "-f", "jsonl", "-o", "b.csv", "--plot",
                       "b.png", "--metrics", "[::]:9100", "--metrics-file", "b.prom", "--mqtt", "mqtts://b.lab/b",
                       "--mqtt-credentials", "b.mqtt", "--mqtt-cafile", "b.pem"}
        << "serial=COM2 count=3 duration=90000ms interval=2 format=1 output=b.csv plot=b.png metrics=[::]:9100 "
           "metrics-file=b.prom mqtt=mqtts://b.lab:8883/b mqtt-credentials=b.mqtt mqtt-cafile=b.pem";
    QTest::newRow("long names and = on the command line")
        << everything << QStringList{"--count=4", "--interval=3"}
        << "serial=COM1 count=4 duration=7200000ms interval=3 format=2 output=a.csv plot=a.svg metrics=127.0.0.1:9464 "
           "metrics-file=a.prom mqtt=mqtts://a.lab:8883/a mqtt-credentials=a.mqtt mqtt-cafile=a.pem";
    QTest::newRow("flags in both") << QByteArray("quiet\nmqtt = mqtts://a.lab/a\nmqtt-insecure\n")
                                   << QStringList{"-q", "--mqtt-insecure"}
                                   << defaults + " quiet mqtt=mqtts://a.lab:8883/a mqtt-insecure";
    QTest::newRow("a flag on the command line only") << QByteArray("interval = 5\n") << QStringList{"-q"}
                                                     << "usb= interval=5 format=0 quiet";
    // The link is one choice: the command line's replaces the file's.
    QTest::newRow("--usb replaces serial") << QByteArray("serial = COM1\n") << QStringList{"--usb", "1-4"}
                                           << "usb=1-4 interval=1 format=0";
    QTest::newRow("--usb alone replaces serial") << QByteArray("serial = COM1\n") << QStringList{"--usb", "-q"}
                                                 << defaults + " quiet";
    QTest::newRow("--serial replaces usb") << QByteArray("usb = TX1001\n") << QStringList{"--serial=/dev/ttyS0"}
                                           << "serial=/dev/ttyS0 interval=1 format=0";
    QTest::newRow("count checked against the command line's interval")
        << QByteArray("count = 100000\n") << QStringList{"-i", "600"}
        << "FILE:1: bad value '100000' for --count: at most 52704 polls, a year at an interval of 600 s";

    // Errors name the file and the line.
    QTest::newRow("unknown name") << QByteArray("interval = 5\n\n# x\nintervall = 5\n") << QStringList()
                                  << "FILE:4: unknown option 'intervall'";
    QTest::newRow("bad value") << QByteArray("interval = 0\n") << QStringList() << "FILE:1: bad value '0' for --interval: a whole number of seconds, 1 to 86400";
    QTest::newRow("bad format") << QByteArray("quiet\nformat = xml\n") << QStringList()
                                << "FILE:2: bad value 'xml' for --format: csv, jsonl or influx";
    QTest::newRow("empty value") << QByteArray("output =\n") << QStringList() << "FILE:1: --output needs a file name";
    QTest::newRow("a flag with a value") << QByteArray("quiet = yes\n") << QStringList()
                                         << "FILE:1: 'quiet' is a flag and takes no value: a line 'quiet' alone sets it";
    QTest::newRow("an option without its value") << QByteArray("interval\nquiet\n") << QStringList()
                                                  << "FILE:1: 'interval' needs a value: interval = VALUE";
    QTest::newRow("dashes") << QByteArray("--interval = 5\n") << QStringList()
                            << "FILE:1: write the option's name without its dashes: 'interval'";
    QTest::newRow("a short name") << QByteArray("n = 5\n") << QStringList()
                                  << "FILE:1: 'n': one-letter names are for the command line; write the long name";
    QTest::newRow("not a line of options") << QByteArray("interval 5\n") << QStringList()
                                           << "FILE:1: expected 'name = value' or a bare 'name', not 'interval 5'";
    QTest::newRow("a command") << QByteArray("list\n") << QStringList()
                               << "FILE:1: 'list' is not an option of a run and has no place in a file";
    QTest::newRow("a file naming a file") << QByteArray("config = other.conf\n") << QStringList()
                                          << "FILE:1: 'config' is not an option of a run and has no place in a file";
    QTest::newRow("a password")
        << QByteArray("mqtt = mqtt://a.lab/a\nmqtt-password = hunter2\n") << QStringList()
        << "FILE:2: 'mqtt-password': no password in this file, where anyone who may read the configuration reads "
           "it; the broker's user name and password go in the file that mqtt-credentials names (readable by the "
           "reader alone) or in TARAVOX_MQTT_USERNAME and TARAVOX_MQTT_PASSWORD";
    QTest::newRow("a password in the URL")
        << QByteArray("mqtt = mqtt://user:hunter2@a.lab/a\n") << QStringList()
        << "FILE:1: bad value 'mqtt://user:hunter2@a.lab/a' for --mqtt: a user name or password does not belong in "
           "the URL, where ps shows it to everyone; use --mqtt-credentials or "
           "TARAVOX_MQTT_USERNAME/TARAVOX_MQTT_PASSWORD";
    QTest::newRow("an option that needs another") << QByteArray("interval = 2\nmqtt-cafile = ca.pem\n") << QStringList()
                                                  << "FILE:2: --mqtt-cafile goes with --mqtt";
    QTest::newRow("both links in the file") << QByteArray("serial = COM1\nusb\n") << QStringList()
                                            << "FILE:1: --usb and --serial exclude each other";
    QTest::newRow("a NUL byte") << QByteArray("interval = 5\nquiet\0\n", 20) << QStringList()
                                << "FILE:2: not text: a NUL byte or bytes that are not UTF-8";
    // The command line's own errors stay its own.
    QTest::newRow("the command line's error") << QByteArray("interval = 5\n") << QStringList{"-f", "xml"}
                                              << "bad value 'xml' for --format: csv, jsonl or influx";
}

void TestReaderConfig::options()
{
    QFETCH(QByteArray, file);
    QFETCH(QStringList, commandLine);
    QFETCH(QString, expected);

    const QString path = dir_.filePath(QStringLiteral("bench1.conf"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(file);
    f.close();
    QStringList arguments{QStringLiteral("taravox_read"), QStringLiteral("--config"), path};
    arguments << commandLine;
    const CommandLine result = recorder::parseCommandLineWithConfig(arguments);
    expected.replace(QStringLiteral("FILE"), path);
    if (result.action == CommandLine::UsageError)
        QCOMPARE(result.text, expected);
    else
        QCOMPARE(described(result.options), expected);
    QCOMPARE(result.action == CommandLine::UsageError, !expected.startsWith(QLatin1String("usb="))
                                                           && !expected.startsWith(QLatin1String("serial=")));
}

void TestReaderConfig::files_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("arguments");   // after the program's name; FILE for the path
    QTest::addColumn<QString>("error");

    QTest::newRow("missing") << "none" << QStringList{"--config", "FILE"}
                             << "cannot read FILE: No such file or directory";
    // A FIFO would block the start for ever in open().
    QTest::newRow("a FIFO") << "fifo" << QStringList{"--config", "FILE"} << "cannot read FILE: not a regular file";
    QTest::newRow("a folder") << "folder" << QStringList{"--config=FILE"} << "cannot read FILE: not a regular file";
    QTest::newRow("too long") << "huge" << QStringList{"--config", "FILE"}
                              << "cannot read FILE: longer than 65536 bytes, which no configuration needs";
    QTest::newRow("twice") << "file" << QStringList{"--config", "FILE", "--config", "FILE"}
                           << "--config given more than once: one file holds the options";
    QTest::newRow("no name") << "file" << QStringList{"--config"} << "--config needs a file name";
    QTest::newRow("an empty name") << "file" << QStringList{"--config="} << "--config needs a file name";
}

void TestReaderConfig::files()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    const QString path = dir_.filePath(QStringLiteral("special-") + QString::fromLatin1(QTest::currentDataTag()));
    const QByteArray name = QFile::encodeName(path);
    if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QCOMPARE(::mkdir(name.constData(), 0700), 0);
    else if (kind != QLatin1String("none")) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(kind == QLatin1String("huge") ? QByteArray(recorder::LongestConfigFile + 1, '#') : QByteArray("quiet\n"));
    }
    arguments.replaceInStrings(QStringLiteral("FILE"), path);
    arguments.prepend(QStringLiteral("taravox_read"));
    const CommandLine result = recorder::parseCommandLineWithConfig(arguments);
    QCOMPARE(result.action, CommandLine::UsageError);
    QCOMPARE(result.text, error.replace(QStringLiteral("FILE"), path));
}

QTEST_GUILESS_MAIN(TestReaderConfig)
#include "tst_reader_config.moc"
