// One poll over a real pseudo-terminal, with the simulated counter on the far
// side: what the window shows for good, slow, late, broken and missing replies;
// the port's name and lock; the port going away and coming back.
#include "Unit1.h"
#include "process_cpu.h"
#include "serial_counter_sim.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace std::chrono_literals;
using rs232::SerialLink;
using rs232::TForm1;
using serial_sim::HangUp;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

Q_DECLARE_METATYPE(measure::MeasurementRecord)
Q_DECLARE_METATYPE(serial_sim::HangUp)

namespace {

const QString Failed = QStringLiteral("failed");   // stands for the two failure texts
const measure::MeasurementRecord Reading250{250, 0x30, 0x39};   // 12,345 counts in 250 ms
const measure::MeasurementRecord Reading10{10, 0x00, 0x64};     // 100 counts in 10 ms

// This process's lock files of that name, wherever Qt Serial Port put them:
// in the first of these folders it may write to. Other tests running at the
// same time may hold a terminal of the same number once this one's is gone.
QStringList ourLockFiles(const QString &name)
{
    const QStringList dirs{QStringLiteral("/var/lock"), QStringLiteral("/etc/locks"), QStringLiteral("/var/spool/locks"),
                           QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"), QStringLiteral("/var/tmp"),
                           QStringLiteral("/run/lock"), QDir::tempPath()};
    QStringList found;
    for (const QString &dir : dirs) {
        const QFileInfo lock(dir + QLatin1Char('/') + name);
        QFile file(lock.filePath());
        if (found.contains(lock.canonicalFilePath()) || !file.open(QIODevice::ReadOnly))
            continue;
        // A lock file's first line is its holder's process id.
        if (file.readLine().trimmed().toLongLong() == QCoreApplication::applicationPid())
            found.append(lock.canonicalFilePath());
    }
    return found;
}

// "/dev/pts/7" is locked as "LCK..pts_7", any other path with all of it.
QString lockNameFor(QString path)
{
    if (path.startsWith(QLatin1String("/dev/")))
        path.remove(0, 5);
    return QLatin1String("LCK..") + path.replace(QLatin1Char('/'), QLatin1Char('_'));
}

// The path a test opens: "pty" itself, a "link" to it, a "long link" to it
// (too long a path for a lock file name), a "long file" at such a path that
// is no device, or any path as it is. Empty when it cannot be made.
QString portPath(const QString &kind, const QString &pty, const QTemporaryDir &dir)
{
    if (kind == QLatin1String("pty"))
        return pty;
    if (!kind.startsWith(QLatin1String("link")) && !kind.startsWith(QLatin1String("long")))
        return kind;
    QString under = dir.path();
    if (kind.startsWith(QLatin1String("long"))) {
        while (under.size() < 260)
            under += QLatin1Char('/') + QString(40, QLatin1Char('d'));
        if (!QDir().mkpath(under))
            return {};
    }
    const QString path = under + QStringLiteral("/ttyCounter");
    if (kind.endsWith(QLatin1String("file"))) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) ? path : QString();
    }
    return QFile::link(pty, path) ? path : QString();
}

}  // namespace

class TestSerialPoll : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void reply_data();
    void reply();
    void leftoversDoNotAnswerTheNextRequest_data();
    void leftoversDoNotAnswerTheNextRequest();
    void portThatCannotOpenWaitsOutThePoll();
    void openFailureWarnsOnce_data();
    void openFailureWarnsOnce();
    void lockNamesTheDevice_data();
    void lockNamesTheDevice();
    void portFarSideGone_data();
    void portFarSideGone();
    void portNames_data();
    void portNames();

private:
    std::unique_ptr<TForm1> makeForm();
    void expectTexts(const TForm1 &form, const QString &gate, const QString &frequency);

    std::unique_ptr<SerialCounterSim> sim_;
};

void TestSerialPoll::init()
{
    sim_ = std::make_unique<SerialCounterSim>();
    QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
    qputenv("TARAVOX_COM1", QByteArray::fromStdString(sim_->slavePath()));
}

void TestSerialPoll::cleanup()
{
    sim_.reset();
    qunsetenv("TARAVOX_COM1");
    qunsetenv("TARAVOX_COM2");
}

std::unique_ptr<TForm1> TestSerialPoll::makeForm()
{
    auto form = std::make_unique<TForm1>();
    form->Timer1->stop();   // the test makes the polls itself
    return form;
}

void TestSerialPoll::expectTexts(const TForm1 &form, const QString &gate, const QString &frequency)
{
    if (gate == Failed) {
        QCOMPARE(form.Label1->text(), panel::NotConnectedText);
        QCOMPARE(form.Label4->text(), panel::IdleFrequencyText);
    } else {
        QCOMPARE(form.Label1->text(), gate);
        QCOMPARE(form.Label4->text(), frequency);
    }
}

void TestSerialPoll::reply_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<measure::MeasurementRecord>("reading");
    QTest::addColumn<QString>("gateText");
    QTest::addColumn<QString>("frequencyText");
    QTest::addColumn<bool>("lineRate");   // each byte takes its 8.33 ms, as on the wire

    QTest::newRow("reply") << "reply" << Reading250 << "250 ms" << "00 049 380 Hz" << false;
    QTest::newRow("reply at the line rate") << "reply" << Reading250 << "250 ms" << "00 049 380 Hz" << true;
    QTest::newRow("reply, corrected above 1 MHz") << "reply" << measure::MeasurementRecord{1, 0xC3, 0x50} << "1 ms" << "50 025 000 Hz" << false;
    QTest::newRow("trickled within the time") << "trickle:150" << Reading250 << "250 ms" << "00 049 380 Hz" << false;
    QTest::newRow("silent") << "silent" << Reading250 << Failed << "" << false;
    QTest::newRow("complete only after 600 ms") << "delay:800" << Reading250 << Failed << "" << false;
    QTest::newRow("trickled too slowly") << "trickle:400" << Reading250 << Failed << "" << false;
    QTest::newRow("two bytes") << "short" << Reading250 << Failed << "" << false;
    QTest::newRow("five bytes") << "garbage" << Reading250 << Failed << "" << false;
}

void TestSerialPoll::reply()
{
    QFETCH(QString, mode);
    QFETCH(measure::MeasurementRecord, reading);
    QFETCH(QString, gateText);
    QFETCH(QString, frequencyText);
    QFETCH(bool, lineRate);

    sim_->setLineRate(lineRate);
    auto form = makeForm();
    form->com11Click();
    QVERIFY(form->link().isOpen());

    // A good reading first, so every text this poll writes shows.
    sim_->setReading(Reading10);
    form->recevoirClick();
    expectTexts(*form, QStringLiteral("10 ms"), QStringLiteral("00 010 000 Hz"));

    sim_->setMode(*ReplyMode::parse(mode.toStdString()));
    sim_->setReading(reading);
    form->recevoirClick();
    expectTexts(*form, gateText, frequencyText);
    QCOMPARE(sim_->requests(), 2);
}

void TestSerialPoll::leftoversDoNotAnswerTheNextRequest_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("bytesOfFirstReply");
    QTest::newRow("late reply") << "delay:800" << 3;
    QTest::newRow("two bytes") << "short" << 2;
}

void TestSerialPoll::leftoversDoNotAnswerTheNextRequest()
{
    QFETCH(QString, mode);
    QFETCH(int, bytesOfFirstReply);

    auto form = makeForm();
    form->com11Click();
    sim_->setMode(*ReplyMode::parse(mode.toStdString()));
    sim_->setReading(Reading10);
    form->recevoirClick();
    expectTexts(*form, Failed, {});

    // What the counter still sent for the failed poll is on the line now.
    QTRY_COMPARE(sim_->bytesSent(), bytesOfFirstReply);
    sim_->setMode({ReplyMode::Reply, 0});
    sim_->setReading(Reading250);
    for (int tick = 0; tick < 2; ++tick) {
        form->recevoirClick();
        expectTexts(*form, QStringLiteral("250 ms"), QStringLiteral("00 049 380 Hz"));
    }
}

void TestSerialPoll::portThatCannotOpenWaitsOutThePoll()
{
    qputenv("TARAVOX_COM1", "/nonexistent/ttyTaravox");
    auto form = makeForm();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("cannot open \"/nonexistent/ttyTaravox\"")));
    form->com11Click();
    QVERIFY(!form->link().isOpen());

    QElapsedTimer clock;
    clock.start();
    form->recevoirClick();
    const qint64 waited = clock.elapsed();
    QVERIFY2(waited >= 550 && waited < 5000, qPrintable(QString::number(waited)));
    expectTexts(*form, Failed, {});
}

void TestSerialPoll::openFailureWarnsOnce_data()
{
    QTest::addColumn<QString>("device");     // as portPath() takes it
    QTest::addColumn<bool>("heldByAnother");
    QTest::addColumn<QString>("expected");   // after "cannot open <device>"
    QTest::newRow("missing device") << "/nonexistent/ttyTaravox" << false << ": No such file or directory$";
    QTest::newRow("held by another program") << "pty" << true << ": Permission error while locking the device - is another program using the port\\?$";
    // Locked by its real name, the port is seen as taken whatever name each program gave.
    QTest::newRow("held by another program, asked for by a link") << "link" << true
        << ", that is \"/dev/pts/[0-9]+\": Permission error while locking the device - is another program using the port\\?$";
    // The lock file is named after the whole path, and a file name has at most 255 bytes.
    QTest::newRow("path too long to name a lock file after") << "long file" << false
        << ": the device's path is too long to name its lock file after \\(LCK.. and the path without /dev/ must fit in 255 bytes\\)$";
}

void TestSerialPoll::openFailureWarnsOnce()
{
    QFETCH(QString, device);
    QFETCH(bool, heldByAnother);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pty = QString::fromStdString(sim_->slavePath());
    device = portPath(device, pty, dir);
    QVERIFY(!device.isEmpty());
    SerialLink holder;
    if (heldByAnother)
        QVERIFY(holder.open(pty));

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^cannot open \"%1\"%2")
                                                              .arg(QRegularExpression::escape(device), expected)));
    SerialLink link;
    QSignalSpy lineRequests(&link, &SerialLink::lineRequested);
    QVERIFY(!link.open(device));
    QVERIFY(!link.isOpen());
    QVERIFY(!link.isLost());
    QCOMPARE(lineRequests.count(), 0);
}

void TestSerialPoll::lockNamesTheDevice_data()
{
    QTest::addColumn<QString>("device");   // as portPath() takes it
    QTest::newRow("the device") << "pty";
    QTest::newRow("a link to it") << "link";
    QTest::newRow("a link with a path too long for a lock file name") << "long link";
}

void TestSerialPoll::lockNamesTheDevice()
{
    QFETCH(QString, device);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pty = QString::fromStdString(sim_->slavePath());
    device = portPath(device, pty, dir);
    QVERIFY(!device.isEmpty());

    SerialLink link;
    QVERIFY(link.open(device));
    QCOMPARE(link.device(), device);
    QCOMPARE(ourLockFiles(lockNameFor(pty)).size(), 1);
    if (device != pty)
        QVERIFY(ourLockFiles(lockNameFor(device)).isEmpty());
    QVERIFY(link.poll());

    link.close();
    QVERIFY(ourLockFiles(lockNameFor(pty)).isEmpty());
}

void TestSerialPoll::portFarSideGone_data()
{
    QTest::addColumn<HangUp>("how");
    QTest::newRow("the terminal hung up, as a USB-serial driver does") << HangUp::Vhangup;
    QTest::newRow("the terminal's master closed") << HangUp::CloseMaster;
}

// The adapter is pulled out while nobody polls, as when the program is
// stopped with a port chosen: the link notices by itself, closes the dead
// port and does not spin; a poll opens the same path again once it is back.
void TestSerialPoll::portFarSideGone()
{
    QFETCH(HangUp, how);
    if (how == HangUp::Vhangup && !SerialCounterSim::vhangupPermitted())
        QSKIP("TIOCVHANGUP needs CAP_SYS_ADMIN");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ttyCounter"));
    QVERIFY(sim_->setLinkPath(QFile::encodeName(path).toStdString()));
    const QString pty = QString::fromStdString(sim_->slavePath());

    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::portLost);
    QSignalSpy back(&link, &SerialLink::portBack);
    QVERIFY(link.open(path));
    QVERIFY(link.poll());

    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("\"%1\" was disconnected; reading again when it is back").arg(path)
                                           .toUtf8().constData());
    sim_->hangUp(how);
    QVERIFY2(sim_->errorString().empty(), sim_->errorString().c_str());
    const auto cpu = testcommon::cpuWhileRunning(2s);
    QVERIFY2(cpu < 200ms, qPrintable(QStringLiteral("%1 ms of CPU in 2 s").arg(cpu.count())));
    QVERIFY(!link.isOpen());
    QVERIFY(link.isLost());
    QCOMPARE(link.device(), path);
    QCOMPARE(lost.count(), 1);
    QCOMPARE(lost.at(0).at(0).toString(), path);
    QVERIFY(ourLockFiles(lockNameFor(pty)).isEmpty());

    // Still gone: the poll reads like a silent counter, and stays quiet.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!link.poll());
    QVERIFY2(clock.elapsed() >= 550, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(link.isLost());

    QVERIFY(sim_->comeBack());
    sim_->setReading(Reading10);
    QTest::ignoreMessage(QtWarningMsg, QStringLiteral("\"%1\" is back; reading again").arg(path).toUtf8().constData());
    const auto reading = link.poll();
    QVERIFY(reading);
    QCOMPARE(reading->GateCode, Reading10.GateCode);
    QCOMPARE(reading->CountLow, Reading10.CountLow);
    QVERIFY(link.isOpen());
    QVERIFY(!link.isLost());
    QCOMPARE(link.device(), path);
    QCOMPARE(back.count(), 1);
    QCOMPARE(ourLockFiles(lockNameFor(QString::fromStdString(sim_->slavePath()))).size(), 1);
}

void TestSerialPoll::portNames_data()
{
    QTest::addColumn<QString>("portName");
    QTest::addColumn<QByteArray>("com1");
    QTest::addColumn<QByteArray>("com2");
    QTest::addColumn<QString>("device");

    QTest::newRow("COM1 default") << "COM1:" << QByteArray() << QByteArray() << "/dev/ttyS0";
    QTest::newRow("COM2 default") << "COM2:" << QByteArray() << QByteArray() << "/dev/ttyS1";
    QTest::newRow("COM1 elsewhere") << "COM1:" << QByteArray("/dev/ttyUSB0") << QByteArray() << "/dev/ttyUSB0";
    QTest::newRow("COM2 elsewhere") << "COM2:" << QByteArray("/dev/ttyUSB0") << QByteArray("/dev/serial/by-id/usb-x-port0") << "/dev/serial/by-id/usb-x-port0";
}

void TestSerialPoll::portNames()
{
    QFETCH(QString, portName);
    QFETCH(QByteArray, com1);
    QFETCH(QByteArray, com2);
    QFETCH(QString, device);

    qunsetenv("TARAVOX_COM1");
    if (!com1.isEmpty())
        qputenv("TARAVOX_COM1", com1);
    if (!com2.isEmpty())
        qputenv("TARAVOX_COM2", com2);
    QCOMPARE(SerialLink::devicePath(portName), device);
}

QTEST_MAIN(TestSerialPoll)
#include "tst_serial_poll.moc"
