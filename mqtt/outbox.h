// The rows on their way to the broker: those waiting to be handed to the
// client library, oldest first and bounded, and those handed over whose
// acknowledgement has not come yet, by message id. Not thread-safe: its
// owner keeps it under a lock.
#pragma once

#include "rows.h"

#include <QtGlobal>

#include <cstddef>
#include <deque>
#include <unordered_set>

namespace mqtt {

class Outbox {
public:
    // A day of rows at one a second: a weekend's outage at 1 s fills it, an
    // hour's never does. Each kept row is some 25 bytes, the rows formatted
    // only when they go out.
    static constexpr std::size_t DefaultCapacity = 86400;
    // Rows handed over at once: below the client library's own limit of 20
    // unacknowledged messages, so that it never queues rows of its own.
    static constexpr std::size_t Window = 16;

    explicit Outbox(std::size_t capacity = DefaultCapacity, std::size_t window = Window)
        : capacity_(capacity), window_(window)
    {
    }

    // A new row at the end; when the bound is reached, the oldest waiting
    // row makes room and is counted as dropped.
    void add(const rows::Row &row);

    // Whether the next waiting row may be handed over now.
    bool canSend() const { return !waiting_.empty() && inFlight_.size() < window_; }
    const rows::Row &next() const { return waiting_.front(); }
    // The next row was handed over as message `mid`.
    void sent(int mid);
    // The broker acknowledged message `mid`; false for one that is not ours.
    bool acknowledged(int mid);

    std::size_t waiting() const { return waiting_.size(); }
    std::size_t inFlight() const { return inFlight_.size(); }
    bool empty() const { return waiting_.empty() && inFlight_.empty(); }
    qint64 published() const { return published_; }
    qint64 dropped() const { return dropped_; }

private:
    std::size_t capacity_, window_;
    std::deque<rows::Row> waiting_;
    std::unordered_set<int> inFlight_;
    qint64 published_ = 0, dropped_ = 0;
};

}  // namespace mqtt
