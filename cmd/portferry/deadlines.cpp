/*
 * Entries stand unordered in one vector, so unlisting swaps in the last one, while each firing
 * scans them all, cancels sockets whose deadline passed and arms again for the earliest left.
 */
#include "deadlines.hpp"

#include <algorithm>

namespace portferry {

void Deadlines::unlist(Entry& e) {
    live_[e.slot_] = live_.back();
    live_[e.slot_]->slot_ = e.slot_;
    live_.pop_back();
    e.owner_ = nullptr;
}

void Deadlines::arm(Clock::time_point t) {
    armed_ = true;
    armedAt_ = t;
    timer_.expires_at(t);
    timer_.async_wait([this, gen = ++generation_](boost::system::error_code ec) {
        // Re-arming can leave an older handler already queued without an error; its outdated
        // generation makes it return before touching the newer timer's state.
        if (ec || gen != generation_)
            return;
        armed_ = false;
        fire();
    });
}

void Deadlines::fire() {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (Entry* p : live_) {
        Entry& e = *p;
        if (!e.active_)
            continue;
        if (e.at_ <= now) {
            e.expired_ = true;
            e.active_ = false;
            boost::system::error_code ig;
            e.sock_->cancel(ig);
        } else {
            next = std::min(next, e.at_);
        }
    }
    if (next != Clock::time_point::max())
        arm(std::max(next, now + kSlack));
}

}  // namespace portferry
