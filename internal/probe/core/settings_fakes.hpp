#pragma once
// The runtime settings as the service holds them, for the tests that build a
// component alone: one record under a lock, read as copies and changed whole.
#include <mutex>

#include "probe/core/config.hpp"
#include "probe/core/settings.hpp"

namespace settingsfakes {

struct Settings {
    mutable std::mutex mu;
    probe::Config cfg = probe::DefaultConfig();
    probe::ServiceSettings st;

    probe::MutableSettings current() const {
        std::lock_guard lk(mu);
        return probe::mutableSettingsOf(cfg, st);
    }
    void apply(const probe::MutableSettings& m) {
        std::lock_guard lk(mu);
        probe::applyMutableSettingsTo(cfg, st, m);
    }
    // f's answer over the record, under the lock.
    template <typename F>
    auto read(F f) const {
        std::lock_guard lk(mu);
        return f(st);
    }
    template <typename F>
    void edit(F f) {
        std::lock_guard lk(mu);
        f(st);
    }
};

}  // namespace settingsfakes
