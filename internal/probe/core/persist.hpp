#pragma once
// Every file of the data directory is written whole to a temporary file in
// the same directory and then renamed over its target.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace probe {

// The files of the data directory.
inline constexpr std::string_view dataFiles[] = {
    "settings.json",
    "timeseries.json",
    "broadband_history.json",
    "local_transfer_history.json",
    "broadband_node_cache.json",
    "lan_devices.json",
    "app_traffic_history.json",
};

// Writes data to path so that a reader sees either the old or the new
// content, also after a power cut: a fresh ".<name>.tmp-<random>" beside the
// target, given exactly the mode (the umask does not narrow it) and synced,
// then renamed over the target and the directory synced. A failure removes
// the temporary file and keeps the old target; its text names the target.
// The directory and its missing parents are created with 0755.
base::Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// Encodes v (two-space indented or compact, no trailing newline) and writes
// it with atomicWriteFile. An encoding error leaves the disk untouched.
base::Status writeJSONFile(const std::string& path, const base::Json& v, bool indent, mode_t mode = 0644);

// The failed writes of the data files since start, counted per file (for
// /metrics). A writer that runs round after round tells a fault once, not
// once per round: note says whether a failure is new since the file's last
// good write or differs from the one before.
class writeFailures {
public:
    // Notes how a write of file went; true when st is a failure to log.
    bool note(std::string_view file, const base::Status& st);
    // Every data file with its count, in the order of dataFiles.
    std::vector<std::pair<std::string, std::uint64_t>> counts() const;

private:
    struct fileState {
        std::uint64_t failed = 0;
        std::string last;  // the failure since the last good write
    };
    mutable std::mutex mu_;
    std::map<std::string, fileState, std::less<>> files_;  // under mu_
};

// Removes what writes cut short (a crash, a kill) left in the data directory:
// the regular files named as atomicWriteFile names the temporary files of
// the directory's own data files, nothing else. Run at start, before any write.
void removeLeftoverTempFiles(const std::string& dataDir);

// Creates dir and its missing parents; each directory made here gets
// exactly mode.
base::Status mkdirAll(const std::string& dir, mode_t mode);
// The whole content of a regular file.
base::Result<std::string> readDataFile(const std::string& path);

// Whether v can stand as one stored result: a JSON object.
base::Status resultObject(const base::Json& v);
// Replaces target with the JSON list stored at path when every entry passes
// entry (none: resultObject). Any other content is logged and leaves target
// as it is, as does a file that cannot be read.
void loadJSON(const std::string& path, base::Json& target, base::Status (*entry)(const base::Json&) = nullptr);
// Writes value indented. A failure is logged: always, or once per fault
// when the writes are noted in writes.
base::Status saveJSON(const std::string& path, const base::Json& value, writeFailures* writes = nullptr);

}  // namespace probe
