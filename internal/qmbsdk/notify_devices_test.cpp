// The client-device channel of the notification hub against the fake
// platform: a plain gateway listing devices and client devices with TLS.
// The gateway is made once per process, so one test covers every case.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/kit.hpp"
#include "probe/core/service.hpp"
#include "probe/notify/notify.hpp"
#include "qmbsdk/fake_platform.hpp"
#include "qmbsdk/qmbsdk.hpp"

namespace {

using namespace std::chrono_literals;
namespace cm = cloud::mossfox::apis::common;
namespace ld = cloud::mossfox::apis::localdevice;

// Runs one long scenario in which an in-process gRPC server plays the platform gateway, two fake
// TLS devices record what they are sent, and the real service does the sending. The gateway's
// device list and failure switch change between steps, under a mutex because gRPC runs the
// handlers on its own threads. Order matters: certificates, the socket file and the gateway
// address must be in place before the first send that finds the platform, since the client keeps
// its first gateway outcome for the whole process. Reading a device's titles also empties its
// record, so a later check sees just what came since.
class Gateway final : public cm::UserManager::Service, public cm::EndDeviceService::Service {
public:
    std::mutex mu;
    std::vector<cm::EndDevice> devices;
    bool failList = false;
    grpc::Status ListUIDs(grpc::ServerContext*, const cm::ListUIDsRequest*, cm::ListUIDsReply* rep) override {
        rep->add_uids("1000");
        return grpc::Status::OK;
    }
    grpc::Status ListEndDevices(grpc::ServerContext*, const cm::ListEndDeviceRequest*,
                                cm::ListEndDeviceReply* rep) override {
        // Held while the reply is built, so a list swapped in by set is seen whole or not at all.
        std::lock_guard l(mu);
        if (failList)
            return grpc::Status(grpc::StatusCode::INTERNAL, "device store down");
        for (const auto& d : devices)
            *rep->add_devices() = d;
        return grpc::Status::OK;
    }
    void set(std::vector<cm::EndDevice> d) {
        std::lock_guard l(mu);
        devices = std::move(d);
    }
};

cm::EndDevice device(const std::string& id, bool online, const std::string& url) {
    cm::EndDevice d;
    // The generated field really is spelled this way, so the setter must be too. The id doubles as
    // the name.
    d.set_unique_deivce_id(id);
    d.set_name(id);
    d.set_is_online(online);
    d.set_device_api_url(url);
    return d;
}

// The titles a fake device was sent, and forgets them.
std::vector<std::string> titles(fakeplat::ClientDevice& d) {
    std::lock_guard l(d.mu);
    std::vector<std::string> out;
    for (const auto& bytes : d.notifyBytes) {
        ld::NotifyRequest r;
        // The client encodes this message by hand, so parsing it with the generated type checks
        // its field tags and lengths.
        EXPECT_TRUE(r.ParseFromString(bytes));
        // An empty deeplink leaves a trailing bar, as in "上线|手机|".
        out.push_back(r.title() + "|" + r.body() + "|" + r.deeplink_url());
    }
    d.notifyBytes.clear();
    return out;
}

}  // namespace

TEST(NotifyClientDevices, AllowListOfflineMissingAddressAndFailures) {
    kit::TempDir certs, root, data;
    fakeplat::MakeCerts(certs.path());
    // The client builds its certificate and socket paths from this global, so the directory must
    // be set before anything probes the platform.
    qmbsdk::rootDir = root.path();
    auto cfg = probe::DefaultConfig();
    cfg.DataDir = data.path();
    auto s = probe::NewService(cfg);
    probe::NotificationEvent e;
    e.Title = "设备上线";
    e.Body = "第一行\n第二行";

    // Off the platform nothing is sent and nothing fails.
    EXPECT_TRUE(s->components().notify.sendMossfox(e).ok());

    fakeplat::InstallCerts(certs.path(), root.path(), "app-rsa8");
    // An empty file will do: availability is judged by stat alone, and gateway calls go to the TCP
    // address set below.
    root.write("run/sys/qmb-apis.socket", "");
    Gateway g;
    int port = 0;
    grpc::ServerBuilder sb;
    // Port 0 lets the system choose; the number is stored in port when the server starts, so it is
    // read only after that.
    sb.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Both service bases carry their own grpc::Service, so the cast says which one to register.
    sb.RegisterService(static_cast<cm::UserManager::Service*>(&g));
    sb.RegisterService(static_cast<cm::EndDeviceService::Service*>(&g));
    auto srv = sb.BuildAndStart();
    ASSERT_TRUE(srv);
    ::setenv("QMBAPP_API_GATEWAY_ADDRESS", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);

    fakeplat::ClientDevice a(certs.path(), "srv"), b(certs.path(), "srv");
    // The offline entry shares A's address, so a wrong delivery to it would show up as a second
    // title at A.
    g.set({device("A", true, a.url()), device("B", true, b.url()), device("off", false, a.url()),
           device("nourl", true, "")});
    const std::string sent = "设备上线|第一行\n第二行|";

    EXPECT_TRUE(s->components().notify.sendMossfox(e).ok());
    EXPECT_EQ(titles(a), std::vector<std::string>{sent});
    EXPECT_EQ(titles(b), std::vector<std::string>{sent});
    {
        std::lock_guard l(a.mu);
        ASSERT_FALSE(a.notifyTokens.empty());
        // The token handed out by the device must come back as metadata on the notify call.
        EXPECT_EQ(a.notifyTokens.back(), "tok-42");
    }

    // An allow-list: exact ids only; offline and address-less devices are
    // skipped before it is looked at.
    auto m = s->GetMutableSettings();
    m.NotificationDeviceIDs = {"A", "off", "nourl"};
    ASSERT_TRUE(s->applyMutableSettings(false, m).ok());
    EXPECT_TRUE(s->components().notify.shouldNotifyDevice("A"));
    EXPECT_FALSE(s->components().notify.shouldNotifyDevice("a"));
    EXPECT_FALSE(s->components().notify.shouldNotifyDevice("B"));
    EXPECT_TRUE(s->components().notify.sendMossfox(e).ok());
    EXPECT_EQ(titles(a), std::vector<std::string>{sent});
    EXPECT_TRUE(titles(b).empty());

    // One device that cannot be reached does not stop the next; its error is
    // the one returned.
    m.NotificationDeviceIDs = {};
    ASSERT_TRUE(s->applyMutableSettings(false, m).ok());
    // The unreachable device is listed first, so B's delivery proves that the loop goes on after
    // an error.
    g.set({device("gone", true, "https://127.0.0.1:" + std::to_string(kit::FreePort()) + "/api"),
           device("B", true, b.url())});
    auto st = s->components().notify.sendMossfox(e);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().text().starts_with("dial device 127.0.0.1:")) << st.error().text();
    EXPECT_EQ(titles(b), std::vector<std::string>{sent});

    {
        std::lock_guard l(g.mu);
        g.failList = true;
    }
    st = s->components().notify.sendMossfox(e);
    ASSERT_FALSE(st.ok());
    // One prefix comes from ListDevices and the other is added by its caller, hence the
    // repetition.
    EXPECT_TRUE(st.error().text().starts_with("list devices: list devices: ")) << st.error().text();
    {
        std::lock_guard l(g.mu);
        g.failList = false;
    }

    // Through the hub: a pushed notification reaches the devices on its own task.
    g.set({device("B", true, b.url())});
    // The direct sends above worked without the test touching these two switches; the path through
    // push is tested with both on.
    m.NotificationsEnabled = true;
    m.ClientNotificationEnabled = true;
    ASSERT_TRUE(s->applyMutableSettings(false, m).ok());
    s->components().notify.push("lan_device_online", "info", "上线", "手机");
    EXPECT_TRUE(kit::Eventually(
        [&] {
            std::lock_guard l(b.mu);
            return !b.notifyBytes.empty();
        },
        10s));
    // The bytes can arrive before the hub's task has ended, so the task is waited for as well
    // before the record is compared and the service closed.
    EXPECT_TRUE(kit::Eventually([&] { return s->components().notify.busy() == 0; }, 10s));
    EXPECT_EQ(titles(b), std::vector<std::string>{"上线|手机|"});

    s->Close();
    ::unsetenv("QMBAPP_API_GATEWAY_ADDRESS");
    srv->Shutdown(std::chrono::system_clock::now());
    // The global outlives this test, so its default is put back.
    qmbsdk::rootDir = "/qmbapp";
}
