// Ends a program the orderly way when the system asks it to: Ctrl+C in its
// terminal (SIGINT), a kill or the session shutting down (SIGTERM), the
// terminal or the login going away (SIGHUP). Left to their default, these
// end the process on the spot, and whatever it does on closing (lowering the
// serial lines, closing the port and so removing its lock file, finishing
// its last row) never happens. Qt Core only: the windows and the
// command-line reader share it.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace termination {

// Delivers those signals on the event loop. A signal handler may do next to
// nothing, so it only writes the signal's number into a pipe, which a socket
// notifier reads on the event loop. A signal the program was started with
// ignored (SIGHUP under nohup) stays ignored. One per process; on its end
// each signal does again what it did before.
//
// A program blocked in a system call (a write to a pipe nobody reads, the
// open of a FIFO nobody opened) would never get back to its event loop:
// once a signal has come, the thread that made this object is woken from
// any blocking call every 100 ms (the call fails with EINTR), so that code
// which checks anyReceived() on EINTR can give up and end.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

    // Whether one of the signals has come since the object was made: safe
    // to ask anywhere, also before the event loop has delivered it.
    static bool anyReceived();

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace termination
