#pragma once
// The runtime settings as the service holds them, for the tests that build a
// component alone: one record under a lock, read as copies and changed whole;
// and what the tests start a service or a settings update from.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "kit/kit.hpp"
#include "probe/core/config.hpp"
#include "probe/core/settings.hpp"

namespace settingsfakes {

// What the settings route does with a body: decode into an empty record.
inline probe::MutableSettings body(const std::string& text) {
    auto doc = base::DecodeJSON(text);
    EXPECT_TRUE(doc.ok()) << text;
    auto s = probe::MutableSettingsFromJSON(doc.value_or(base::Json::object()));
    EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().text());
    return s.value_or(probe::MutableSettings{});
}

// The default configuration over dataDir, with every probe of a collection
// aimed at a closed local port, so that it ends at once.
inline probe::Config refusingConfig(const std::string& dataDir) {
    auto cfg = probe::DefaultConfig();
    cfg.DataDir = dataDir;
    std::string refused = "http://127.0.0.1:" + std::to_string(kit::FreePort()) + "/";
    cfg.PublicIPv4Endpoint = refused;
    cfg.PublicIPv6Endpoint = refused;
    cfg.DomesticSites = {{"local", refused}};
    cfg.GlobalSites = {{"far", refused}};
    return cfg;
}

struct Settings {
    mutable std::mutex mu;
    probe::Config cfg = probe::DefaultConfig();
    probe::MutableSettings st = probe::freshSettings();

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
