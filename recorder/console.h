// What the reader tells the person at the terminal, on standard error: a
// line at the start, a status line kept up to date in place (only on a
// terminal, where escape codes mean something), the summary, and errors.
#pragma once

#include <QString>

namespace recorder {

class Console {
public:
    // Quiet leaves only the errors.
    explicit Console(bool quiet);
    ~Console();
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    void say(const QString &text);     // "taravox_read: TEXT", unless quiet
    void error(const QString &text);   // the same, always
    void showStatus(const QString &text);
    void clearStatus();
    bool hasStatusLine() const { return statusLine_; }

private:
    static void handleQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message);
    void writeLine(const QString &text);

    bool quiet_;
    bool statusLine_;
    bool statusShown_ = false;
    QtMessageHandler previous_ = nullptr;
};

}  // namespace recorder
