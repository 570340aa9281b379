/*
 * Moves rows from waiting to in flight, and counts those acknowledged or dropped.
 */
#include "outbox.h"

namespace mqtt {

void Outbox::add(const rows::Row &row)
{
    // Without this, pop_front would run on an empty deque.
    if (capacity_ == 0) {
        ++dropped_;
        return;
    }
    if (waiting_.size() >= capacity_) {
        waiting_.pop_front();
        ++dropped_;
    }
    waiting_.push_back(row);
}

void Outbox::sent(int mid)
{
    waiting_.pop_front();
    inFlight_.insert(mid);
}

bool Outbox::acknowledged(int mid)
{
    if (inFlight_.erase(mid) == 0)
        return false;
    ++published_;
    return true;
}

}  // namespace mqtt
