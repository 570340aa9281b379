// The readings kept for the plot that is drawn when the run ends, at a fixed
// cost a poll: an output like the others, which takes each row after the row
// file has, so that the plot shows the rows kept.
#pragma once

#include "plot_request.h"
#include "plot_samples.h"
#include "row_sink.h"

#include <QString>

#include <utility>

namespace recorder {

class PlotRecording : public rows::RowSink {
public:
    explicit PlotRecording(QString path) : path_(std::move(path)) {}

    // Whether the plot can be drawn at all: found out before the first poll.
    bool start(QString &error) override { return plotCanBeDrawn(path_, error); }
    void take(const rows::Row &row) override
    {
        samples_.add({row.time.toMSecsSinceEpoch(), row.frequencyHz, row.status == rows::Status::Ok});
    }

    // As requestPlot().
    bool draw(const QString &title, RunEnd runEnd, QString &error) const
    {
        return requestPlot(path_, title, samples_, runEnd, error);
    }

private:
    QString path_;
    rows::PlotSamples samples_;
};

}  // namespace recorder
