#include "sample_store.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>

namespace plotter {

namespace {

using Record = SampleStore::Record;

// Read back a run at a time through buffers of this much in all, split
// among the runs; no run's buffer less than a page's worth.
constexpr std::size_t MergeBufferRecords = (std::size_t(8) << 20) / sizeof(Record);
constexpr std::size_t LeastBufferRecords = 4096 / sizeof(Record) + 1;

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t k = ::write(fd, data, size);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        data += k;
        size -= std::size_t(k);
    }
    return true;
}

bool readAll(int fd, char *data, std::size_t size, off_t offset)
{
    while (size > 0) {
        const ssize_t k = ::pread(fd, data, size, offset);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            errno = k == 0 ? EIO : errno;
            return false;
        }
        data += k;
        size -= std::size_t(k);
        offset += k;
    }
    return true;
}

// One sorted run being merged: in the file, read a buffer at a time, or the
// rows still in memory.
struct Source {
    std::vector<Record> buffer;
    const Record *at = nullptr, *end = nullptr;
    qint64 offset = 0, left = 0;   // in the file, in records

    bool refill(int fd, std::size_t most)
    {
        const std::size_t n = std::size_t(std::min<qint64>(left, qint64(most)));
        buffer.resize(n);
        if (!readAll(fd, reinterpret_cast<char *>(buffer.data()), n * sizeof(Record), off_t(offset) * off_t(sizeof(Record))))
            return false;
        offset += qint64(n);
        left -= qint64(n);
        at = buffer.data();
        end = at + n;
        return true;
    }
};

// TMPDIR as given: QDir::tempPath() is its canonical path, empty for a
// folder that does not exist, which the messages would not name.
QString temporaryFolder()
{
    const QString folder = qEnvironmentVariable("TMPDIR");
    return folder.isEmpty() ? QStringLiteral("/tmp") : folder;
}

rows::PlotSample sampleOf(const Record &r)
{
    return {r.time, r.hz == SampleStore::Failed ? 0 : r.hz, r.hz != SampleStore::Failed};
}

}  // namespace

SampleStore::SampleStore(std::size_t rowsInMemory) : rowsInMemory_(std::max<std::size_t>(1, rowsInMemory))
{
    // Pages are only taken as rows fill them.
    memory_.reserve(rowsInMemory_);
}

SampleStore::~SampleStore()
{
    if (spillFd_ >= 0)
        ::close(spillFd_);
}

bool SampleStore::add(const rows::PlotSample &sample, QString &error)
{
    if (memory_.size() == rowsInMemory_ && !spill(error))
        return false;
    memory_.push_back({sample.msecsSinceEpoch, sample.ok ? sample.frequencyHz : Failed});
    span_.first = span_.polls ? std::min(span_.first, sample.msecsSinceEpoch) : sample.msecsSinceEpoch;
    span_.last = span_.polls ? std::max(span_.last, sample.msecsSinceEpoch) : sample.msecsSinceEpoch;
    ++span_.polls;
    if (sample.ok) {
        span_.low = span_.readings ? std::min(span_.low, sample.frequencyHz) : sample.frequencyHz;
        span_.high = span_.readings ? std::max(span_.high, sample.frequencyHz) : sample.frequencyHz;
        ++span_.readings;
    }
    return true;
}

void SampleStore::sortMemory()
{
    if (!std::is_sorted(memory_.begin(), memory_.end()))
        std::sort(memory_.begin(), memory_.end());
    memory_.erase(std::unique(memory_.begin(), memory_.end()), memory_.end());
}

bool SampleStore::spill(QString &error)
{
    if (spillFd_ < 0 && !openSpill(error))
        return false;
    sortMemory();
    if (!writeAll(spillFd_, reinterpret_cast<const char *>(memory_.data()), memory_.size() * sizeof(Record))) {
        error = QStringLiteral("cannot set the rows aside in %1: %2").arg(temporaryFolder(), systemError(errno));
        return false;
    }
    runs_.push_back({spilled_, qint64(memory_.size())});
    spilled_ += qint64(memory_.size());
    memory_.clear();
    return true;
}

// A file without a name where the temporary files go: nobody else can open
// it, and it is gone with the process however that ends.
bool SampleStore::openSpill(QString &error)
{
    const QByteArray folder = QFile::encodeName(temporaryFolder());
    spillFd_ = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spillFd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // A file system without unnamed files: a name nobody can guess, gone at once.
        QByteArray name = folder + "/taravox_plot.XXXXXX";
        spillFd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (spillFd_ >= 0)
            ::unlink(name.constData());
    }
    if (spillFd_ < 0) {
        error = QStringLiteral("cannot set the rows aside in %1: %2").arg(temporaryFolder(), systemError(errno));
        return false;
    }
    return true;
}

bool SampleStore::forEach(const Take &take, QString &error)
{
    sortMemory();
    if (!runs_.empty())
        return merge(take, error);
    for (const Record &r : memory_)
        take(sampleOf(r));
    return true;
}

bool SampleStore::merge(const Take &take, QString &error)
{
    const std::size_t most = std::max(LeastBufferRecords, MergeBufferRecords / runs_.size());
    std::vector<Source> sources(runs_.size() + 1);
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        sources[i].offset = runs_[i].offset;
        sources[i].left = runs_[i].count;
    }
    sources.back().at = memory_.data();
    sources.back().end = memory_.data() + memory_.size();

    using Head = std::pair<Record, std::size_t>;
    const auto later = [](const Head &a, const Head &b) { return b.first < a.first; };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    const auto advance = [&](std::size_t i) {
        Source &s = sources[i];
        if (s.at == s.end && s.left > 0 && !s.refill(spillFd_, most))
            return false;
        if (s.at != s.end)
            heads.push({*s.at++, i});
        return true;
    };
    bool readBack = true;
    for (std::size_t i = 0; i < sources.size(); ++i)
        readBack = readBack && advance(i);
    bool any = false;
    Record previous{};
    while (readBack && !heads.empty()) {
        const auto [record, from] = heads.top();
        heads.pop();
        // The same row in two runs: the same file given twice, or files that overlap.
        if (!any || !(record == previous))
            take(sampleOf(record));
        any = true;
        previous = record;
        readBack = advance(from);
    }
    if (!readBack)
        error = QStringLiteral("cannot read back the rows set aside in %1: %2").arg(temporaryFolder(), systemError(errno));
    return readBack;
}

}  // namespace plotter
