#pragma once
// Local times read in a fixed zone for the life of the object.
#include <cstdlib>
#include <ctime>

namespace kit {

struct Zone {
    explicit Zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        ::unsetenv("TZ");
        ::tzset();
    }
    Zone(const Zone&) = delete;
    Zone& operator=(const Zone&) = delete;
};

}  // namespace kit
