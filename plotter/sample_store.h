// The rows between reading and reducing. A recording may be a year of
// readings, its files in any order, some of them given twice; the chart
// needs its rows in time order, each once, and the memory they take must not
// grow with them. So they are kept in memory up to a bound, and past it in
// sorted runs in a temporary file that has no name, merged when handed back.
#pragma once

#include "columns.h"
#include "row_parser.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

namespace plotter {

class SampleStore {
public:
    // 2 Mi rows, 24 MiB: a month of readings at one a second stays in memory.
    static constexpr std::size_t DefaultRowsInMemory = std::size_t(1) << 21;

    explicit SampleStore(std::size_t rowsInMemory = DefaultRowsInMemory);
    ~SampleStore();
    SampleStore(const SampleStore &) = delete;
    SampleStore &operator=(const SampleStore &) = delete;

    // False, with the reason in error, when the rows cannot be set aside.
    bool add(const rows::PlotSample &sample, QString &error);
    bool empty() const { return span_.polls == 0; }
    // Of every row added, a row given twice counted twice: the time span,
    // the range of the readings and the number of rows.
    const Survey &span() const { return span_; }
    // Sorted runs set aside so far.
    std::size_t spilledRuns() const { return runs_.size(); }

    using Take = std::function<void(const rows::PlotSample &)>;
    // Every distinct row in time order, and at one time a failed poll before
    // the readings, lowest first. False, with the reason in error, when what
    // was set aside cannot be read back.
    bool forEach(const Take &take, QString &error);

#pragma pack(push, 4)
    struct Record {
        qint64 time;
        std::int32_t hz;   // Failed for a failed poll
        friend bool operator<(const Record &a, const Record &b)
        {
            return a.time != b.time ? a.time < b.time : a.hz < b.hz;
        }
        friend bool operator==(const Record &a, const Record &b) { return a.time == b.time && a.hz == b.hz; }
    };
#pragma pack(pop)
    static constexpr std::int32_t Failed = INT32_MIN;

private:
    struct Run {
        qint64 offset = 0;   // in records
        qint64 count = 0;
    };
    void sortMemory();
    bool spill(QString &error);
    bool openSpill(QString &error);
    bool merge(const Take &take, QString &error);

    std::size_t rowsInMemory_;
    std::vector<Record> memory_;
    std::vector<Run> runs_;
    qint64 spilled_ = 0;   // records in the file
    int spillFd_ = -1;
    Survey span_;
};

}  // namespace plotter
