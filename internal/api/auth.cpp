/*
 * Guards a handler with HTTP Basic credentials. They are read from the environment once, when
 * BasicAuth wraps the handler, so a later change of the variables has no effect on it. Each
 * request then goes through authorized, which parses the header and compares both parts; on
 * failure the inner handler is not called.
 */
#include "api/auth.hpp"

#include <strings.h>

#include <boost/beast/core/detail/base64.hpp>
#include <cstdlib>

namespace api {

std::optional<basicAuthCreds> loadBasicAuth() {
    const char* u = std::getenv("BASIC_AUTH_USER");
    const char* p = std::getenv("BASIC_AUTH_PASSWORD");
    // A variable that is set but empty counts as unset, which turns authentication off.
    if (!u || !p || !*u || !*p)
        return std::nullopt;
    return basicAuthCreds{u, p};
}

bool parseBasicAuth(std::string_view header, std::string* user, std::string* pass) {
    constexpr std::string_view prefix = "Basic ";
    // The length is tested first so that the comparison stays inside the view, which need not end
    // in a zero byte.
    if (header.size() < prefix.size() || strncasecmp(header.data(), prefix.data(), prefix.size()) != 0)
        return false;
    std::string_view enc = header.substr(prefix.size());
    namespace b64 = boost::beast::detail::base64;
    // Standard alphabet with padding only.
    if (enc.size() % 4 != 0)
        return false;
    for (char c : enc)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return false;
    size_t data = enc.find('=');
    if (data == std::string_view::npos)
        data = enc.size();
    // "dQ==" has two characters from the first "=" on and passes; "d=Tp" has three and fails.
    if (enc.size() - data > 2 || enc.find_first_not_of('=', data) != std::string_view::npos)
        return false;
    std::string out(b64::decoded_size(enc.size()), '\0');
    auto [written, read] = b64::decode(out.data(), enc.data(), data);
    // The decoder stops at input it cannot use, so a short read means bad text.
    if (read != data)
        return false;
    out.resize(written);
    // The outputs are written only after this last check, so a failed parse leaves the caller's
    // strings untouched.
    auto colon = out.find(':');
    if (colon == std::string::npos)
        return false;
    *user = out.substr(0, colon);
    *pass = out.substr(colon + 1);
    return true;
}

namespace {

// Runs over every byte of equal-length texts, so the time spent does not tell
// where they differ.
bool constantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool authorized(const httpd::Request& r, const basicAuthCreds& creds) {
    std::string user, pass;
    return parseBasicAuth(r.Header(httpd::Field::authorization), &user, &pass) && user == creds.user &&
           constantTimeEqual(pass, creds.pass);
}

httpd::Handler BasicAuth(httpd::Handler inner) {
    return BasicAuth(std::move(inner), loadBasicAuth());
}

httpd::Handler BasicAuth(httpd::Handler inner, std::optional<basicAuthCreds> creds) {
    if (!creds)
        return inner;
    return [inner = std::move(inner), creds = *creds](httpd::Request& r, httpd::ResponseWriter& w) {
        if (authorized(r, creds)) {
            inner(r, w);
            return;
        }
        w.Header().set(httpd::Field::www_authenticate, "Basic realm=\"vantoro\"");
        httpd::WriteText(w, 401, "Unauthorized\n");
    };
}

}  // namespace api
