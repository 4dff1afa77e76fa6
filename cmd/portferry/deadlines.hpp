#pragma once
// Read deadlines of one I/O thread, kept as fields under one timer.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <vector>

#include "upstream.hpp"

namespace portferry {

// The deadlines of one worker's reads, kept as fields rather than a timer per
// read: under load a read begins and ends with every request, and a timer of
// its own would be armed, cancelled and its handler run each time. One timer
// stands for them all, set for the earliest; it fires at most every kSlack,
// so a read may outlive its deadline by that much.
class Deadlines {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSlack = std::chrono::milliseconds(250);

    // One read's deadline, listed from its first use until it ends: a
    // connection sets and clears its own with every request, and that
    // changes only the entry.
    class Entry {
    public:
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() {
            if (owner_)
                owner_->unlist(*this);
        }
        // The read was cancelled because its deadline passed.
        bool expired() const { return expired_; }

    private:
        friend class Deadlines;
        Deadlines* owner_ = nullptr;  // while listed
        std::size_t slot_ = 0;
        Clock::time_point at_{};
        Socket* sock_ = nullptr;
        bool active_ = false;  // set and not cleared
        bool expired_ = false;
    };

    explicit Deadlines(asio::io_context& ioc) : timer_(ioc) {}

    // The socket's reads are cancelled once d has passed, unless cleared first.
    void set(Entry& e, Socket& s, Clock::duration d) {
        e.at_ = Clock::now() + d;
        e.sock_ = &s;
        e.expired_ = false;
        e.active_ = true;
        if (!e.owner_) {
            e.owner_ = this;
            e.slot_ = live_.size();
            live_.push_back(&e);
        }
        if (!armed_ || e.at_ < armedAt_)
            arm(e.at_);
    }

    // A timer set for a cleared deadline finds nothing due and waits on.
    void clear(Entry& e) { e.active_ = false; }

private:
    void unlist(Entry& e);
    void arm(Clock::time_point t);
    void fire();

    Timer timer_;
    bool armed_ = false;
    Clock::time_point armedAt_{};
    std::uint64_t generation_ = 0;
    std::vector<Entry*> live_;
};

}  // namespace portferry
