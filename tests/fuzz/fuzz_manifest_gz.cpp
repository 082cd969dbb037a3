// The compressed manifest: unpacked within a limit, then read like the plain one.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "update/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    // A small limit keeps each run fast; the limit's handling is the same at any size.
    constexpr std::size_t kLimit = 1 << 20;
    std::string plain;
    try {
        plain = gunzip(std::string(reinterpret_cast<const char*>(data), size), kLimit);
    } catch (const FormatError&) {
        return 0;
    }
    fuzz::require(plain.size() <= kLimit);
    if (const std::optional<Json> m = parse_document(plain)) fuzz::read_records(*m);
    return 0;
}
