#pragma once
// HTTP Basic authentication over every path, on only when both credentials are set.
#include <optional>
#include <string>

#include "base/httpd.hpp"

namespace api {

struct basicAuthCreds {
    std::string user;
    std::string pass;
};

// From BASIC_AUTH_USER and BASIC_AUTH_PASSWORD, as given; none unless both are set.
std::optional<basicAuthCreds> loadBasicAuth();

// The inner handler unchanged when authentication is off; otherwise one that
// answers 401 to every request without the right credentials.
httpd::Handler BasicAuth(httpd::Handler inner);
httpd::Handler BasicAuth(httpd::Handler inner, std::optional<basicAuthCreds> creds);

// Whether r carries the credentials.
bool authorized(const httpd::Request& r, const basicAuthCreds& creds);

// Splits an "Authorization: Basic ..." value; false when it does not parse.
bool parseBasicAuth(std::string_view header, std::string* user, std::string* pass);

}  // namespace api
