// What the reader tells the person at the terminal, on standard error: a
// line at the start, a status line kept up to date in place (only on a
// terminal, where escape codes mean something), the summary, and errors.
#pragma once

#include <QString>

namespace recorder {

// The syslog priorities a line can carry into the journal.
enum class Priority { Critical = 2, Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

// Whether standard error is the journal: systemd names its stream in
// JOURNAL_STREAM ("DEVICE:INODE"), which a redirection elsewhere no longer
// matches. Asked once.
bool standardErrorIsJournal();
// "<4>" and the like, which the journal reads as the line's priority and
// strips, when standard error is the journal; "" everywhere else.
const char *journalPrefix(Priority priority);

class Console {
public:
    // Quiet leaves only the errors.
    explicit Console(bool quiet);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void say(const QString &text);      // "taravox_read: TEXT", unless quiet
    void notice(const QString &text);   // the same, at a priority the journal keeps apart
    void error(const QString &text);    // the same, always
    void showStatus(const QString &text);
    void clearStatus();
    bool hasStatusLine() const { return statusLine_; }

    // Qt's messages (the links', the outputs') with their journal priority,
    // from the start of main(), before a Console exists.
    static void takeQtMessages();

private:
    static void handleQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);
    void writeLine(Priority priority, const QString &text);

    bool quiet_;
    bool statusLine_;
    bool statusShown_ = false;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace recorder
