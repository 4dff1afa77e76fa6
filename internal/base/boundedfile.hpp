#pragma once
// Reading files the server did not write: a regular file only, opened
// without blocking (a FIFO or a device is never opened at all), and never
// more than a byte cap, so a hostile path can neither hang a thread nor
// fill the heap.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// The errno text, starting in lower case.
Error OSError(int err);
// "<op> <path>: <errno text>", wrapping OSError(err).
Error PathError(std::string_view op, const std::string& path, int err);

// The causes a refused read wraps ("read <path>: not a regular file"); test
// with Error::is.
Error NotRegularFile();
Error FileTooLarge();

// The whole file, when it is a regular file of at most maxBytes. A missing or
// unreadable file gives "open <path>: ..." or "read <path>: ...".
Result<std::string> ReadBoundedFile(const std::string& path, std::size_t maxBytes);

// The file as a stream of lines (without their "\n"; a last line without
// one counts), read within maxBytes; a file larger than that is refused before
// its first line. A line longer than maxLine ends the reading; the lines
// handed over before it stand. Any refusal or stop is the error.
Status ReadBoundedLines(const std::string& path, std::size_t maxBytes, std::size_t maxLine,
                        const std::function<void(std::string_view)>& line);

}  // namespace base
