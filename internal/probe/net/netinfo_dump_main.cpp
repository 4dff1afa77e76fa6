// Prints what the network-information code sees in the namespace it runs in,
// as one JSON object; the tests run it inside namespaces they build.
//   netinfo_dump            interfaces, monitored names and default routes
//   netinfo_dump PLATFORM   the same with this platform status merged in (JSON)
//   netinfo_dump --probe DATA_DIR   the whole network-information probe
#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "probe/core/config.hpp"
#include "probe/net/netinfo.hpp"
#include "probe/net/publicip.hpp"

int main(int argc, char** argv) {
    using namespace probe;
    std::string a1 = argc > 1 ? argv[1] : "";
    base::Json out = base::Json::object();
    if (a1 == "--probe" && argc > 2) {
        Config cfg = DefaultConfig();
        cfg.DataDir = argv[2];
        NetworkInfo info;
        {
            // The public-IP cache is all the probe needs; its location lookups end with it.
            base::TaskGroup tasks;
            auto [lifetime, end] = base::WithCancel(base::Context::Background());
            publicIPCache publicIP([cfg] { return cfg; }, tasks, lifetime);
            info = probeNetworkInfo(base::Context::Background(), publicIP);
            end();
            tasks.Wait();
        }
        std::printf("%s\n", ToJSON(info).dump().c_str());
        return 0;
    }
    PlatformNetStatus st;
    bool have = false;
    if (!a1.empty()) {
        auto j = base::Json::parse(a1);
        have = true;
        st.WiredStatus = j.value("wired", "");
        st.WirelessStatus = j.value("wireless", "");
        st.LinkSpeedBps = j.value("speed", 0);
        st.Wifi.SSID = j.value("ssid", "");
        st.Wifi.Signal = j.value("signal", 0);
    }
    out["monitored"] = autoMonitoredNICNames();
    base::Json list = base::Json::array();
    for (const auto& i : collectInterfaces(have, st))
        list.push_back(ToJSON(i));
    out["interfaces"] = list;
    out["default_ipv4"] = ToJSON(readDefaultIPv4Route());
    out["default_ipv6"] = ToJSON(readDefaultIPv6Route());
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
