/*
 * Runs a table of header values through parseBasicAuth and checks the verdict and, for accepted
 * rows, the user and password.
 */
#include "api/auth.hpp"

#include <gtest/gtest.h>

TEST(ParseBasicAuth, Table) {
    // "dTpw=" fails because five characters are no multiple of four, while "d=Tp" has the right
    // length and fails on the place of its padding. "Basic" alone lacks the space that belongs to
    // the prefix.
    struct Row {
        const char* header;
        bool ok;
        const char* user;
        const char* pass;
    } rows[] = {
        {"Basic dTpw", true, "u", "p"},                             // u:p
        {"basic dTpw", true, "u", "p"},                             // the scheme word in any case
        {"Basic YWRtaW46czNjcmV0Ong=", true, "admin", "s3cret:x"},  // the user ends at the first colon
        {"Basic OnA=", true, "", "p"},                              // :p
        {"Basic dQ==", false, "", ""},                              // no colon
        {"Basic dTpw=", false, "", ""},                             // bad padding
        {"Basic d=Tp", false, "", ""},                              // padding inside
        {"Basic !!!!", false, "", ""},
        {"Bearer dTpw", false, "", ""},
        {"Basic", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& r : rows) {
        std::string u, p;
        EXPECT_EQ(api::parseBasicAuth(r.header, &u, &p), r.ok) << r.header;
        // A refused header gives no credentials to compare.
        if (r.ok) {
            EXPECT_EQ(u, r.user) << r.header;
            EXPECT_EQ(p, r.pass) << r.header;
        }
    }
}
