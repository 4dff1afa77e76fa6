// Platform API client: the cached connection with its failure memory, the
// network-manager, package-manager and user calls, the once-made gateway and
// the client-device notification.
#include "qmbsdk/qmbsdk.hpp"

#include <grpc/support/log.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/boundedfile.hpp"
#include "base/strings.hpp"
#include "common.grpc.pb.h"
#include "localdevice.grpc.pb.h"
#include "logger/logger.hpp"
#include "sys.grpc.pb.h"

namespace qmbsdk {

using namespace std::chrono_literals;
namespace sys = cloud::mossfox::apis::sys;
namespace common = cloud::mossfox::apis::common;
namespace localdevice = cloud::mossfox::apis::localdevice;

// Talks to the platform over two long-lived gRPC channels, and to each client device over a fresh
// TLS channel per notification. Platform calls share the channel from dial, which remembers a
// failure for a while and is dropped by markStale when a call fails in a way that looks like a
// lost connection. Device listing uses a separate gateway channel whose first outcome, good or
// bad, is kept for the process. The certificate files under rootDir supply the TLS identity and
// also the key whose signature a device exchanges for a token. These three globals are read
// without a lock, so change them only while no other thread is calling in.
std::string rootDir = "/qmbapp";
Clock::duration dialBackoff = 30s;
// A replaceable clock for the failure memory in dial alone; call deadlines read Clock::now()
// directly.
std::function<Clock::time_point()> now = [] { return Clock::now(); };

std::string socketPath() {
    return rootDir + "/run/sys/qmb-apis.socket";
}
std::string caCertPath() {
    return rootDir + "/run/certs/box.crt";
}
std::string appCertPath() {
    return rootDir + "/run/certs/app.crt";
}
std::string appKeyPath() {
    return rootDir + "/run/certs/app.key";
}

base::Json toJSON(const IPv6RenewNIC& n) {
    base::Json j = base::Json::object();
    j["device"] = n.device;
    j["type"] = n.type;
    j["state"] = n.state;
    // An empty connection is left out, while the three fields above are written even when empty.
    if (!n.connection.empty())
        j["connection"] = n.connection;
    return j;
}

base::Json toJSON(const IPv6RenewResult& r) {
    base::Json j = base::Json::object();
    j["ok"] = r.ok;
    if (!r.device.empty())
        j["device"] = r.device;
    if (!r.output.empty())
        j["output"] = r.output;
    if (!r.error.empty())
        j["error"] = r.error;
    return j;
}

namespace {

// Any stat failure counts as absent, including a directory that may not be searched.
bool exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// A PEM certificate or key is a few KiB; the files are the platform's, so
// they are read as any outside file is.
constexpr std::size_t kMaxCertFile = 64 * 1024;

// These deleters let unique_ptr free OpenSSL objects on every early return.
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Null when the text holds no readable certificate. The BIO reads the caller's bytes in place, so
// pem must outlive it, and only the first certificate in the text is taken.
X509Ptr parseCert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// PKCS#8 (Ed25519 or RSA) or PKCS#1 RSA, in PEM.
PKeyPtr parseKey(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PKeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // Other key types are turned away here because signRaw treats whatever is not Ed25519 as RSA.
    if (k && EVP_PKEY_id(k.get()) != EVP_PKEY_RSA && EVP_PKEY_id(k.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return k;
}

struct Identity {
    std::string ca, cert, key;
};

// Reads the three files anew on each call, so renewed certificates are picked up the next time
// credentials are built. The first problem found is returned, with its own message for each file.
base::Result<Identity> loadIdentity() {
    Identity id;
    for (auto [path, out] : {std::pair{caCertPath(), &id.ca}, {appCertPath(), &id.cert}, {appKeyPath(), &id.key}}) {
        auto r = base::ReadBoundedFile(path, kMaxCertFile);
        if (!r)
            return r.error();
        *out = std::move(*r);
    }
    // The parsed CA is dropped at once; parsing it here only turns bad text into a clear error
    // instead of a later handshake failure.
    if (!parseCert(id.ca))
        return base::Error("parse platform CA certificate: invalid PEM");
    auto cert = parseCert(id.cert);
    if (!cert)
        return base::Error("parse app certificate: invalid PEM");
    auto key = parseKey(id.key);
    if (!key)
        return base::Error("parse app key: not a PKCS#8 Ed25519/RSA or PKCS#1 RSA key");
    // The files are read one after another, so a renewal in between could pair an old certificate
    // with a new key; the mismatch is caught here.
    if (X509_check_private_key(cert.get(), key.get()) != 1)
        return base::Error("app key does not match app certificate");
    return id;
}

// gRPC's own lines would go to standard error in a form of their own, one
// per failed handshake or reset; its errors become our warnings, one line
// each, and its chatter below that is dropped.
void grpcLog(gpr_log_func_args* a) {
    if (a->severity != GPR_LOG_SEVERITY_ERROR)
        return;
    std::string_view file = a->file ? a->file : "";
    // Keeps only the last path part, so "src/core/tcp.cc" is logged as "tcp.cc".
    if (auto slash = file.rfind('/'); slash != std::string_view::npos)
        file.remove_prefix(slash + 1);
    logger::Warn("grpc: {}:{}: {}", file, a->line, a->message ? a->message : "");
}

void routeGrpcLogs() {
    static std::once_flag once;
    // The log function is global to the process, so it is installed once however many channels are
    // made.
    std::call_once(once, [] { gpr_set_log_function(grpcLog); });
}

// The app's identity as TLS client, the platform CA as the only root. The
// chain is verified; peers carry no name of their own to check (a Unix
// socket, devices by address), so the host name is not compared.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> buildCred() {
    routeGrpcLogs();  // every channel starts here
    auto id = loadIdentity();
    if (!id)
        return id.error();
    // The pair takes the key first and the certificate second; both are strings, so a swap would
    // still compile.
    auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
        id->ca, std::vector<grpc::experimental::IdentityKeyCertPair>{{id->key, id->cert}});
    grpc::experimental::TlsChannelCredentialsOptions o;
    o.set_certificate_provider(provider);
    // The provider's data is used only for what is watched: without this line its CA would not
    // serve as the root, and without the next no client certificate would be offered.
    o.watch_root_certs();
    o.watch_identity_key_cert_pairs();
    o.set_verify_server_certs(true);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    auto c = grpc::experimental::TlsCredentials(o);
    if (!c)
        return base::Error("tls credentials not created");
    return c;
}

// The wording matters beyond the logs, because isConnectionError searches it. Code 14 with the
// message "x" gives "rpc error: code = Unavailable desc = x", which counts as a lost connection.
std::string grpcErrorText(const grpc::Status& s) {
    static const char* names[] = {
        "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
        "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
        "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
        "DataLoss", "Unauthenticated"};
    int c = static_cast<int>(s.error_code());
    // A code outside the table is printed as its number, which also keeps the index within bounds.
    std::string code = c >= 0 && c <= 16 ? names[c] : std::to_string(c);
    return "rpc error: code = " + code + " desc = " + s.error_message();
}

// A call context whose deadline is the sooner of the caller's and limit,
// cancelled when the caller's context ends.
struct CallCtx {
    grpc::ClientContext cc;
    // Declared after cc so that it is destroyed first, and the cancel callback cannot reach a
    // context that is already gone.
    base::CancelHook hook;
    // With 10 s left to the caller and a limit of 2 s, the call gets 2 s; with 1 s left it gets 1
    // s. With neither a caller's deadline nor a limit, none is set.
    CallCtx(const base::ContextPtr& ctx, std::optional<Clock::duration> limit) {
        std::optional<Clock::time_point> dl = ctx->Deadline();
        if (limit) {
            auto mine = Clock::now() + *limit;
            if (!dl || mine < *dl)
                dl = mine;
        }
        if (dl)
            cc.set_deadline(std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(*dl - Clock::now()));
        hook = ctx->OnCancel([this] { cc.TryCancel(); });
    }
};

// Waits until ch is connected, for at most limit and no longer than ctx
// lives: its deadline and a cancel without one both end the wait at once. On
// failure ch is let go, which also ends the channel's pending state watch.
base::Status waitConnected(std::shared_ptr<grpc::Channel>& ch, const base::ContextPtr& ctx, Clock::duration limit) {
    // The derived context ends at the limit, the caller's deadline or the caller's cancel, so the
    // rest of the wait has just one thing to watch.
    auto [wctx, cancel] = base::WithTimeout(ctx, limit);
    base::CancelGuard release(cancel);
    auto left = wctx->Remaining().value_or(Clock::duration::zero());
    auto deadline =
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    grpc::CompletionQueue cq;
    grpc::Alarm alarm;
    int alarmTag = 0, watchTag = 0;
    // The alarm turns both deadline and cancel into an event on the same queue as the state watch,
    // so one blocking Next covers them all.
    alarm.Set(&cq, deadline, &alarmTag);
    bool alarmPending = true, watchPending = false, connected = false;
    {
        // Declared after the alarm, so it is gone before the alarm is.
        auto hook = wctx->OnCancel([&alarm] { alarm.Cancel(); });
        for (;;) {
            // Passing true also asks an idle channel to start connecting; without it nothing would
            // ever change.
            auto state = ch->GetState(true);
            if (state == GRPC_CHANNEL_READY) {
                connected = true;
                break;
            }
            // At most one watch is outstanding. When it fires, the loop reads the state again and
            // sets a new one if needed.
            if (!watchPending) {
                ch->NotifyOnStateChange(state, deadline, &cq, &watchTag);
                watchPending = true;
            }
            void* tag = nullptr;
            bool ok = false;
            if (!cq.Next(&tag, &ok))
                break;
            if (tag == &alarmTag) {
                alarmPending = false;
                break;  // the deadline or a cancel
            }
            watchPending = false;
        }
    }
    // Destroying the channel ends its pending watch early, but only if ch was the last reference
    // to it.
    if (!connected)
        ch.reset();
    if (alarmPending)
        alarm.Cancel();
    // The tags and the alarm live on this stack frame, so each pending event must come back before
    // the function returns.
    while (alarmPending || watchPending) {
        void* tag = nullptr;
        bool ok = false;
        if (!cq.Next(&tag, &ok))
            break;
        (tag == &alarmTag ? alarmPending : watchPending) = false;
    }
    // gRPC requires a queue to be shut down and drained before it is destroyed.
    cq.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
    if (connected)
        return {};
    // The caller's own context is asked, not the derived one, so running out of limit alone gives
    // the plain message below.
    if (auto e = ctx->Err())
        return *e;  // the caller's cancel or deadline
    return base::Error("connection not established");
}

// The memory shared by dial and markStale, guarded by mu. conn and failure are never both set, and
// failedAt means something only while failure is set.
struct DialState {
    std::mutex mu;
    std::shared_ptr<grpc::Channel> conn;
    std::optional<base::Error> failure;
    Clock::time_point failedAt;
};
DialState& dialState() {
    static DialState s;
    return s;
}

// Drops the cached channel when the error looks like a lost connection, so the next dial makes a
// new one. It takes the dial lock, so it must not be called with that lock held.
base::Error callError(const grpc::Status& s) {
    auto e = base::Error(grpcErrorText(s));
    if (isConnectionError({e.text()}))
        markStale();
    return e;
}

}  // namespace

// Looks only for the socket and the app certificate; a missing key or CA shows up later, in
// loadIdentity.
bool Available() {
    return exists(socketPath()) && exists(appCertPath());
}
bool GatewayAvailable() {
    return Available();
}

base::Result<std::shared_ptr<grpc::Channel>> dial() {
    auto& st = dialState();
    std::lock_guard lock(st.mu);
    if (st.conn && !st.failure)
        return st.conn;
    // With a 30 s backoff, a call 29 s after a failure gets the same error back without touching
    // the files; at 30 s a new try is made.
    if (st.failure && now() - st.failedAt < dialBackoff)
        return *st.failure;
    // Each failed try stores its error and restarts the backoff from the present moment.
    auto fail = [&](base::Error e) {
        st.failure = e;
        st.failedAt = now();
        return e;
    };
    if (!Available())
        return fail(base::Error("qmb-sdk: socket or app certs not present"));
    auto cred = buildCred();
    if (!cred)
        return fail(base::wrap("qmb-sdk build cred", cred.error()));
    // Creating a channel does not connect it, so success here does not mean the platform answers;
    // that shows on the first call. It also means the lock is not held during a connection
    // attempt.
    auto ch = grpc::CreateChannel("unix://" + socketPath(), *cred);
    if (!ch)
        return fail(base::Error("qmb-sdk dial: channel not created"));
    st.conn = ch;
    st.failure.reset();
    return ch;
}

// Forgets the failure along with the channel, so the next dial tries at once instead of waiting
// out the backoff. Calls in progress hold their own reference and are not disturbed.
void markStale() {
    auto& st = dialState();
    std::lock_guard lock(st.mu);
    st.conn.reset();
    st.failure.reset();
}

// Matches lower-cased substrings, so the code name "Unavailable" is enough whatever the
// description says.
bool isConnectionError(const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
        std::string l = base::ToLowerASCII(t);
        for (const char* w : {"connection", "broken pipe", "eof", "unavailable", "transport is closing"})
            if (l.find(w) != std::string::npos)
                return true;
    }
    return false;
}

std::string deviceStatusName(std::int64_t v) {
    static const char* names[] = {"unavailable", "disconnected",  "connecting",
                                  "connected",   "disconnecting", "disabled"};
    // 3 gives "connected"; 6 or -1 gives "unknown".
    return v >= 0 && v <= 5 ? names[v] : "unknown";
}

std::string connectivityName(std::int64_t v) {
    static const char* names[] = {"None", "Portal", "Limited", "Full", "Unknown"};
    // Unlike the device states, a value outside the table is kept as its number, so 7 gives "7".
    return v >= 0 && v <= 4 ? names[v] : std::to_string(v);
}

// Makes both calls side by side, so the wait is bounded by about 2 s rather than 4. One failure
// still yields a partial result.
base::Result<NetStatus> FetchNetworkStatus(const base::ContextPtr& ctx) {
    auto ch = dial();
    if (!ch)
        return ch.error();
    auto stub = sys::NetworkManager::NewStub(*ch);
    NetStatus out;
    std::vector<std::string> errs;
    std::mutex mu;
    // Both threads use this frame's variables by reference, so nothing may return before the two
    // joins.
    std::thread status([&] {
        CallCtx c(ctx, 2s);
        sys::NetworkDeviceStatusInfo rep;
        auto s = stub->Status(&c.cc, sys::Empty(), &rep);
        // Taken only after the call has returned, so the two calls do not wait for each other; it
        // guards out and errs.
        std::lock_guard lock(mu);
        if (!s.ok()) {
            errs.push_back("Status: " + grpcErrorText(s));
            return;
        }
        out.HasInternet = rep.hasinternet();
        out.WiredStatus = deviceStatusName(rep.wireddevice());
        out.WirelessStatus = deviceStatusName(rep.wirelessdevice());
        out.LinkSpeedBps = rep.link_speed();
        if (rep.has_ap_info()) {
            const auto& ap = rep.ap_info();
            out.Wifi = WifiInfo{ap.ssid(), ap.bssid(), ap.signal(), ap.frequency(), ap.security(), ap.connected()};
        }
    });
    std::thread conn([&] {
        CallCtx c(ctx, 2s);
        sys::GetConnectivityReply rep;
        auto s = stub->GetConnectivity(&c.cc, sys::Empty(), &rep);
        std::lock_guard lock(mu);
        if (!s.ok()) {
            errs.push_back("GetConnectivity: " + grpcErrorText(s));
            return;
        }
        out.Connectivity = connectivityName(rep.connectivity());
    });
    status.join();
    conn.join();
    // Two failures drop the channel whatever they say. A single one does so only if it reads like
    // a lost connection, so an Unimplemented from one method leaves the channel in place.
    if (errs.size() == 2 || (errs.size() == 1 && isConnectionError(errs)))
        markStale();
    // A call that succeeded has filled at least one of these names, so all three empty means that
    // nothing was learned. Otherwise the partial result is returned and the error text is dropped.
    if (!errs.empty() && out.WiredStatus.empty() && out.WirelessStatus.empty() && out.Connectivity.empty()) {
        std::string joined;
        for (const auto& e : errs)
            joined += (joined.empty() ? "" : "; ") + e;
        return base::Error("qmb-sdk: " + joined);
    }
    return out;
}

base::Result<std::map<std::string, AppInfo>> ListApps(const base::ContextPtr& ctx) {
    auto ch = dial();
    if (!ch)
        return ch.error();
    auto stub = sys::PackageManager::NewStub(*ch);
    CallCtx c(ctx, 3s);
    sys::QueryApplicationResponse rep;
    auto s = stub->QueryApplication(&c.cc, sys::QueryApplicationRequest(), &rep);
    if (!s.ok())
        return callError(s);
    std::map<std::string, AppInfo> apps;
    for (const auto& a : rep.info_list()) {
        // The id stands in as the title until a non-empty one is found below.
        AppInfo info{a.appid(), a.appid(), a.domain(), a.icon()};
        if (a.has_title() && !a.title().empty())
            info.Title = a.title();
        // If an id appears twice, the later entry wins.
        apps[a.appid()] = info;
    }
    return apps;
}

// Runs one nmcli command through the platform and returns its output text. Each element of args is
// sent as a separate argument, so no quoting is needed.
base::Result<std::string> nmcliCall(const base::ContextPtr& ctx, const std::vector<std::string>& args,
                                    Clock::duration limit) {
    auto ch = dial();
    if (!ch)
        return ch.error();
    auto stub = sys::NetworkManager::NewStub(*ch);
    CallCtx c(ctx, limit);
    sys::NmcliCallRequest req;
    for (const auto& a : args)
        req.add_args(a);
    sys::NmcliCallReply rep;
    auto s = stub->NmcliCall(&c.cc, req, &rep);
    if (!s.ok())
        return callError(s);
    return rep.out();
}

// Splits at bare colons and turns "\:" back into a colon: "wlan0:wifi:connected:My\:Net" gives
// four fields, the last being "My:Net". A backslash before any other character is kept as it is.
std::vector<std::string> splitNmcliTerse(std::string_view line) {
    std::vector<std::string> fields;
    std::string cur;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == ':') {
            cur += ':';
            ++i;
        } else if (c == ':') {
            fields.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field has no colon after it, so it is added here; an empty line therefore gives one
    // empty field.
    fields.push_back(std::move(cur));
    return fields;
}

std::vector<NMDevice> parseReapplicable(std::string_view out) {
    std::vector<NMDevice> rows;
    std::size_t pos = 0;
    while (pos <= out.size()) {
        auto nl = out.find('\n', pos);
        auto line = std::string(
            base::TrimSpace(out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
        // Without a further newline, pos is moved past the size to end the loop; stopping at the
        // size itself would satisfy the condition again and never finish.
        pos = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
        if (line.empty())
            continue;
        auto f = splitNmcliTerse(line);
        if (f.size() < 3)
            continue;
        // The connection column may be missing; the first three may not.
        NMDevice d{f[0], f[1], f[2], f.size() > 3 ? f[3] : ""};
        if (d.Type != "ethernet" && d.Type != "wifi")
            continue;
        // A prefix match keeps states such as "connected (externally)" while leaving out
        // "connecting" and "disconnected".
        if (d.State.rfind("connected", 0) != 0)
            continue;
        // Judged by name, so veth12 is left out even when its type is ethernet.
        if (d.Device.rfind("veth", 0) == 0 || d.Device.rfind("qmb-br", 0) == 0)
            continue;
        rows.push_back(std::move(d));
    }
    return rows;
}

base::Result<std::vector<NMDevice>> ListReapplicableNICs(const base::ContextPtr& ctx) {
    // parseReapplicable reads the columns by position, so this field list and its order must stay
    // in step with it.
    auto out = nmcliCall(ctx, {"-t", "-f", "DEVICE,TYPE,STATE,CONNECTION", "device", "status"}, 5s);
    if (!out)
        return out.error();
    return parseReapplicable(*out);
}

base::Result<std::string> ReapplyNIC(const base::ContextPtr& ctx, std::string_view name) {
    // Trimmed first, so a name made of blanks is refused without a call to the platform.
    auto n = std::string(base::TrimSpace(name));
    if (n.empty())
        return base::Error("qmb-sdk: empty interface name");
    return nmcliCall(ctx, {"device", "reapply", n}, 15s);
}

namespace {

base::Result<std::shared_ptr<grpc::Channel>> makeGateway() {
    if (!Available())
        return base::Error("qmb runtime not available");
    // Built even when the address below leads to a plain channel, so unreadable certificate files
    // fail the gateway in both cases.
    auto cred = buildCred();
    if (!cred)
        return base::wrap("build cred", cred.error());
    std::shared_ptr<grpc::Channel> ch;
    const char* addr = std::getenv("QMBAPP_API_GATEWAY_ADDRESS");
    if (addr && *addr)
        ch = grpc::CreateChannel(addr, grpc::InsecureChannelCredentials());
    else
        ch = grpc::CreateChannel("unix://" + socketPath(), *cred);
    // Unlike dial, this blocks until the channel is connected, for up to 5 s.
    if (!ch || !ch->WaitForConnected(std::chrono::system_clock::now() + 5s))
        return base::Error("gateway connect: not established within 5s");
    return ch;
}

base::Result<std::shared_ptr<grpc::Channel>> gw() {
    // The first caller makes the gateway while others arriving meanwhile wait for it. A failure is
    // kept just like a success, so the platform files and the address variable must be ready
    // before the first use.
    static base::Result<std::shared_ptr<grpc::Channel>> outcome = makeGateway();
    return outcome;
}

}  // namespace

// Takes two calls: the user ids first, then the devices of the first id listed. Neither has a
// limit of its own, so the caller's deadline is the only bound.
base::Result<std::vector<Device>> ListDevices(const base::ContextPtr& ctx) {
    auto ch = gw();
    if (!ch)
        return ch.error();
    common::ListUIDsReply uids;
    {
        // A client context serves one call only, so this one ends with its block and the next call
        // gets another.
        CallCtx c(ctx, std::nullopt);
        auto s = common::UserManager::NewStub(*ch)->ListUIDs(&c.cc, common::ListUIDsRequest(), &uids);
        if (!s.ok())
            return base::wrap("list uids", base::Error(grpcErrorText(s)));
    }
    if (uids.uids().empty())
        return base::Error("no users found");
    common::ListEndDeviceRequest req;
    req.set_uid(uids.uids(0));
    common::ListEndDeviceReply rep;
    CallCtx c(ctx, std::nullopt);
    auto s = common::EndDeviceService::NewStub(*ch)->ListEndDevices(&c.cc, req, &rep);
    if (!s.ok())
        return base::wrap("list devices", base::Error(grpcErrorText(s)));
    std::vector<Device> out;
    for (const auto& d : rep.devices())
        out.push_back(
            Device{d.unique_deivce_id(), d.name(), d.model(), d.remark_name(), d.is_online(), d.device_api_url()});
    return out;
}

// Writes seven bits at a time, lowest first, with the high bit set on all but the last byte: 300
// becomes AC 02, and 0 becomes a single 00.
void appendVarint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}

// Writes tag, length and bytes. The tag is the field number times 8 plus 2, so 0x0A, 0x12 and 0x1A
// are fields 1, 2 and 3; "ab" in field 1 becomes 0A 02 61 62.
void appendProtoString(std::string& out, unsigned char tag, std::string_view s) {
    out += static_cast<char>(tag);
    appendVarint(out, s.size());
    out.append(s);
}

void notifyRequest::Reset() {
    *this = notifyRequest{};
}
std::string notifyRequest::String() const {
    return "title:" + Title + " body:" + Body;
}
// Empty fields are left out, as proto3 does with default values, so an entirely empty request is
// zero bytes and still a valid message.
std::string notifyRequest::Marshal() const {
    std::string out;
    if (!Title.empty())
        appendProtoString(out, 0x0A, Title);
    if (!Body.empty())
        appendProtoString(out, 0x12, Body);
    if (!DeeplinkURL.empty())
        appendProtoString(out, 0x1A, DeeplinkURL);
    return out;
}
base::Status notifyRequest::Unmarshal(std::string_view) {
    return base::Error("unmarshal not implemented");
}

namespace {

// Per-call credentials of Notify: the token as metadata, only over TLS.
class tokenCred : public grpc::MetadataCredentialsPlugin {
public:
    explicit tokenCred(std::string token) : token(std::move(token)) {}
    std::multimap<std::string, std::string> GetRequestMetadata() const { return {{"qmb_dapi_auth_token", token}}; }
    bool RequireTransportSecurity() const { return true; }

    grpc::Status GetMetadata(grpc::string_ref, grpc::string_ref, const grpc::AuthContext&,
                             std::multimap<grpc::string, grpc::string>* md) override {
        for (auto& kv : GetRequestMetadata())
            md->insert(kv);
        return grpc::Status::OK;
    }
    // GetMetadata only copies a string held in memory, so gRPC need not move it to a separate
    // thread.
    bool IsBlocking() const override { return false; }

private:
    std::string token;
};

// The app key's signature over msg: Ed25519 as is, RSA PKCS#1 v1.5 over the
// message itself with no digest first.
base::Result<std::string> signRaw(const std::string& keyPem, std::string_view msg) {
    auto key = parseKey(keyPem);
    if (!key)
        return base::Error("parse app key: invalid");
    std::string sig;
    if (EVP_PKEY_id(key.get()) == EVP_PKEY_ED25519) {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t n = 0;
        auto* m = reinterpret_cast<const unsigned char*>(msg.data());
        // No digest is named because Ed25519 does its own hashing. The call with a null output
        // only asks for the signature's length.
        if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(md.get(), nullptr, &n, m, msg.size()) != 1)
            return base::Error("ed25519 sign failed");
        sig.resize(n);
        if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, m, msg.size()) != 1)
            return base::Error("ed25519 sign failed");
        sig.resize(n);
        return sig;
    }
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pc(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    std::size_t n = 0;
    auto* m = reinterpret_cast<const unsigned char*>(msg.data());
    // With no digest set, the message itself goes into the padded block, which needs 11 bytes for
    // padding: a 2048-bit key can take at most 245 bytes.
    if (!pc || EVP_PKEY_sign_init(pc.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(pc.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(pc.get(), nullptr, &n, m, msg.size()) != 1)
        return base::Error("rsa sign failed");
    sig.resize(n);
    if (EVP_PKEY_sign(pc.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, m, msg.size()) != 1)
        return base::Error("rsa sign failed");
    // The size query gives an upper bound, so the string is cut to the length really written.
    sig.resize(n);
    return sig;
}

// The bytes of the subject's serialNumber attribute of a PEM certificate.
std::string subjectSerial(const std::string& certPem) {
    auto cert = parseCert(certPem);
    if (!cert)
        return {};
    X509_NAME* name = X509_get_subject_name(cert.get());
    // This is an attribute within the subject name, not the certificate's own serial number.
    // Starting from -1 searches from the first entry.
    int i = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
    if (i < 0)
        return {};
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    // Copied by explicit length before cert is freed, since the data belongs to the certificate
    // and need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

}  // namespace

// Works in three steps over a channel made for this one notification: connect, exchange a
// signature for a token, then call Notify with that token. A failure at any step ends it, with a
// prefix naming the step.
base::Status NotifyDevice(const base::ContextPtr& ctx, const std::string& url, const std::string& title,
                          const std::string& body, const std::string& deeplink) {
    if (url.empty())
        return base::Error("empty device API URL");
    auto u = boost::urls::parse_uri_reference(url);
    if (!u)
        return base::wrap("parse device URL", base::Error(u.error().message()));
    std::string target(u->encoded_host_and_port());
    auto cred = buildCred();
    if (!cred)
        return base::wrap("build cred", cred.error());
    auto ch = grpc::CreateChannel(target, *cred);
    // The 5 s limit covers connecting only; the two calls that follow are bounded by the caller's
    // deadline alone. On failure ch is null, so it must not be used after this return.
    if (auto st = waitConnected(ch, ctx, 5s); !st.ok())
        return base::wrap(fmt::format("dial device {}", target), st.error());
    auto id = loadIdentity();
    if (!id)
        return base::wrap("auth token", id.error());
    // The signature covers the serial from the app certificate's subject, and both certificates
    // are sent with it in the request below.
    auto sig = signRaw(id->key, subjectSerial(id->cert));
    if (!sig)
        return base::wrap("auth token", sig.error());
    localdevice::RequestAuthTokenRequest treq;
    treq.set_box_cert(id->ca);
    treq.set_app_cert(id->cert);
    treq.set_signature(*sig);
    localdevice::RequestAuthTokenResponse trep;
    {
        CallCtx c(ctx, std::nullopt);
        auto s = localdevice::PermissionManager::NewStub(ch)->RequestAuthToken(&c.cc, treq, &trep);
        if (!s.ok())
            return base::wrap("auth token", base::Error(grpcErrorText(s)));
    }
    notifyRequest nreq{title, body, deeplink};
    std::string wire = nreq.Marshal();
    // The generic stub sends these bytes as they stand, which is why the method path is also
    // written out by hand below.
    grpc::Slice slice(wire);
    grpc::ByteBuffer req(&slice, 1), rep;
    CallCtx c(ctx, std::nullopt);
    // Attached to this call's context rather than to the channel, because the token exists only
    // after the exchange above.
    c.cc.set_credentials(grpc::MetadataCredentialsFromPlugin(std::make_unique<tokenCred>(trep.token())));
    grpc::GenericStub stub(ch);
    std::promise<grpc::Status> done;
    stub.UnaryCall(&c.cc, "/cloud.mossfox.apis.localdevice.NotificationService/Notify", grpc::StubOptions(), &req, &rep,
                   [&](grpc::Status s) { done.set_value(std::move(s)); });
    // Blocks until the callback has run. The callback and the call use locals by reference, so
    // returning earlier would leave them dangling.
    auto s = done.get_future().get();
    if (!s.ok())
        return base::wrap("notify invoke", base::Error(grpcErrorText(s)));
    notifyResponse nrep;
    (void)nrep.Unmarshal({});
    return {};
}

}  // namespace qmbsdk
