// The real taravox_read as a user starts it, in a child process (directly or
// under taravox_usb_sim): the rows as they come, standard error, how it
// ended, and what the process costs meanwhile.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace readertest {

inline const QString ReaderProgram = QStringLiteral(TARAVOX_READ);

// One CSV row, split into its columns.
struct CsvRow {
    QString time, status, frequency, gate, record;
    bool operator==(const CsvRow &) const = default;
    // The same row with another time: what a test expects of each row.
    CsvRow at(const QString &when) const { return {when, status, frequency, gate, record}; }
};

inline char *toString(const CsvRow &row)
{
    return QTest::toString(QStringList{row.time, row.status, row.frequency, row.gate, row.record}.join(','));
}

inline QList<CsvRow> csvRows(const QByteArray &text, bool *headerFirst = nullptr)
{
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.constLast().isEmpty())
        lines.removeLast();   // after the last line's \n
    const bool header = !lines.isEmpty() && lines.constFirst() == "time,status,frequency_hz,gate_ms,record";
    if (headerFirst)
        *headerFirst = header;
    QList<CsvRow> rows;
    for (qsizetype i = header ? 1 : 0; i < lines.size(); ++i) {
        const QStringList f = QString::fromLatin1(lines[i]).split(QLatin1Char(','));
        rows.append(f.size() == 5 ? CsvRow{f[0], f[1], f[2], f[3], f[4]} : CsvRow{QString::fromLatin1(lines[i]), {}, {}, {}, {}});
    }
    return rows;
}

inline QStringList statuses(const QList<CsvRow> &rows)
{
    QStringList s;
    for (const CsvRow &r : rows)
        s << r.status;
    return s;
}

// CPU time (user and system, all threads) a process has used, in seconds.
inline double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // Fields after the command name, which may hold spaces: state is field 3.
    const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return (f.value(11).toDouble() + f.value(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

// The first child of a process: the program taravox_usb_sim runs.
inline qint64 firstChild(qint64 pid)
{
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (!children.open(QIODevice::ReadOnly))
        return -1;
    return children.readAll().trimmed().split(' ').value(0).toLongLong();
}

class ReaderRun {
public:
    // The reader with these arguments; `wrapper` goes in front of it, e.g.
    // {taravox_usb_sim, "--unplug-after", "2000", "--"}. It gets SIGINT,
    // SIGTERM and SIGHUP as a terminal's foreground job does, whatever this
    // test was started with, since the reader keeps a signal that it finds
    // ignored ignored.
    explicit ReaderRun(const QStringList &arguments, const QStringList &wrapper = {})
    {
        QStringList command = wrapper;
        command << ReaderProgram << arguments;
        process_.setProgram(command.takeFirst());
        process_.setArguments(command);
        process_.setChildProcessModifier([this] {
            for (const int s : {SIGINT, SIGTERM, SIGHUP})
                ::signal(s, s == ignoredAtStart_ ? SIG_IGN : SIG_DFL);
        });
    }
    ~ReaderRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    QProcess &process() { return process_; }
    // Started with this signal ignored, as nohup starts a program with SIGHUP.
    void ignoreAtStart(int signalNumber) { ignoredAtStart_ = signalNumber; }
    void start()
    {
        process_.start();
        QVERIFY2(process_.waitForStarted(5000), qPrintable(process_.errorString()));
    }

    // The reader's own process, also when taravox_usb_sim runs it.
    qint64 readerPid() const
    {
        return process_.program() == ReaderProgram ? process_.processId() : firstChild(process_.processId());
    }

    // Runs until the condition on what the reader wrote so far holds.
    bool waitFor(const std::function<bool(const QByteArray &)> &condition, int timeoutMs = 10000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            output_ += process_.readAllStandardOutput();
            if (condition(output_))
                return true;
            if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
                return false;
            process_.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        }
    }
    bool waitForRows(int n, int timeoutMs = 10000)
    {
        return waitFor([n](const QByteArray &out) { return csvRows(out).size() >= n; }, timeoutMs);
    }

    void signal(int signalNumber) { ::kill(pid_t(process_.processId()), signalNumber); }

    // Waits for the end; false if it did not come.
    bool finish(int timeoutMs = 10000)
    {
        const bool ended = process_.waitForFinished(timeoutMs);
        output_ += process_.readAllStandardOutput();
        errors_ += process_.readAllStandardError();
        return ended && process_.exitStatus() == QProcess::NormalExit;
    }

    int exitCode() const { return process_.exitCode(); }
    const QByteArray &output() const { return output_; }
    QList<CsvRow> rows() const { return csvRows(output_); }
    QString errors() const { return QString::fromLocal8Bit(errors_); }
    // Standard error without the emulator's own notes.
    QStringList readerErrorLines() const
    {
        QStringList lines = errors().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.removeIf([](const QString &l) { return l.startsWith(QLatin1String("taravox_usb_sim:")); });
        return lines;
    }

private:
    QProcess process_;
    int ignoredAtStart_ = 0;
    QByteArray output_, errors_;
};

// Runs the reader to its end and hands it back.
inline std::unique_ptr<ReaderRun> runToEnd(const QStringList &arguments, const QStringList &wrapper = {},
                                           int timeoutMs = 20000)
{
    auto run = std::make_unique<ReaderRun>(arguments, wrapper);
    run->start();
    run->finish(timeoutMs);
    return run;
}

}  // namespace readertest
