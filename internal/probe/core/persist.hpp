#pragma once
// Every file of the data directory is written whole to a temporary file in
// the same directory and then renamed over its target.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace probe {

// Writes data to path so that a reader sees either the old or the new
// content: a fresh ".<name>.tmp-<random>" beside the target, given exactly
// the mode (the umask does not narrow it), then renamed over the target. A
// failure removes the temporary file and keeps the old target. The
// directory and its missing parents are created with 0755.
base::Status atomicWriteFile(const std::string& path, std::string_view data, mode_t mode);
// Encodes v (two-space indented or compact, no trailing newline) and writes
// it with atomicWriteFile. An encoding error leaves the disk untouched.
base::Status writeJSONFile(const std::string& path, const base::Json& v, bool indent, mode_t mode = 0644);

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
// Writes value indented; a failure is logged.
void saveJSON(const std::string& path, const base::Json& value);

}  // namespace probe
