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
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace termination
