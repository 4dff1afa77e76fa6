#pragma once
// What the tests of the data files look at: modes, leftover temporary files
// and a umask held for a scope.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace persisttest {

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Every leftover temporary file below dir, whatever its target.
inline std::vector<std::string> temporaryFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name.size() > 1 && name[0] == '.' && name.find(".tmp-") != std::string::npos)
            out.push_back(e.path().string());
    }
    return out;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

private:
    mode_t old_;
};

}  // namespace persisttest
