#pragma once
// Vendor hints from the first three bytes of a MAC: the OUI lists the system
// may have installed, read once per process, then a small built-in table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace probe {

// OUI prefix ("B827EB") -> vendor, kept compact: every name once in one text
// buffer and one sorted array of fixed-size entries pointing into it.
class OUIVendorTable {
public:
    // A later entry for the same prefix replaces an earlier one.
    void set(std::string_view prefix, std::string_view vendor);
    // Empty when the prefix is not held.
    std::string_view find(std::string_view prefix) const;
    std::size_t size() const;
    // Sorts, drops replaced entries and shares equal names; find needs it
    // after the last set.
    void compact();
    // Bytes held by the buffer and the array.
    std::size_t memoryBytes() const { return text_.capacity() + entries_.capacity() * sizeof(Entry); }

private:
    struct Entry {
        std::uint32_t prefix;  // 24 bits
        std::uint32_t offset;
        std::uint32_t length;
    };
    std::string text_;
    std::vector<Entry> entries_;
    bool compacted_ = true;
};

// The OUI files, read in this order (later files win). VANTORO_OUI_FILES, a
// ":"-separated list, replaces them.
std::vector<std::string> ouiVendorFiles();

std::string macAddressHint(std::string_view mac);
std::string lookupOUIVendor(std::string_view prefix);
std::string lookupOUIVendorFromFiles(std::string_view prefix);
OUIVendorTable loadOUIVendors();
OUIVendorTable loadOUIVendors(const std::vector<std::string>& files);
// Adds one list's entries; a file that is missing, no regular file or larger
// than 16 MiB adds none.
void parseOUIVendorFile(const std::string& path, OUIVendorTable& table);
std::string normalizeOUIPrefix(std::string_view text);
const OUIVendorTable& fallbackOUIVendors();

}  // namespace probe
