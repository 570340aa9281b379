// SIGINT, SIGTERM and SIGHUP as an event: the handler only writes the
// signal's number into a pipe, and the event loop reads it once the poll
// under way is over, so a run ends between polls with every row whole.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace reader {

class StopSignals : public QObject {
    Q_OBJECT
public:
    // One at a time per process: the handler has only this pipe to write to.
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

Q_SIGNALS:
    void received(int signalNumber);

private:
    void readPipe();

    int pipe_[2] = {-1, -1};
    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace reader
