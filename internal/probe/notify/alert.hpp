#pragma once
// Webhook alerts: every collected summary is compared with the last egress
// addresses and NAT type seen, and each change is posted as one small JSON
// object to the owner's webhook.
#include <mutex>
#include <string>
#include <vector>

#include "base/httpclient.hpp"
#include "base/json.hpp"
#include "base/sync.hpp"
#include "probe/core/types.hpp"

namespace probe {

inline constexpr std::string_view kindNATTypeChanged = "nat_type_changed";

struct WebhookAlert {
    std::string Kind;
    std::string From;
    std::string To;
    std::string Timestamp;
};

// The four members in alphabetical order.
base::Json ToJSON(const WebhookAlert& a);

class alertState {
public:
    alertState();
    ~alertState();
    alertState(const alertState&) = delete;
    alertState& operator=(const alertState&) = delete;

    // Stored as given; empty posts nothing.
    void setWebhook(const std::string& url);
    // Compares the summary's egress addresses and NAT type with the last
    // non-empty ones and starts one posting task per change while a webhook
    // is set. Returns the changes, in the order IPv4, IPv6, NAT.
    std::vector<WebhookAlert> check(const Summary& s);
    // One POST within 5 s. An address that is not an http or https URL posts
    // nothing; a transport failure is logged without the address.
    void post(const std::string& url, const WebhookAlert& a);
    // No posting task starts afterwards; waits for those that run, each
    // within its own limit.
    void close();

private:
    std::mutex mu;
    std::string egressV4, egressV6, natType;  // under mu
    std::string webhookURL;                   // under mu
    bool closed_ = false;                     // under mu
    httpc::Client client;
    base::TaskGroup posts_;
};

}  // namespace probe
