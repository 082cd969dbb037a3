// The plan beside a delta's piece, as a damaged or planted file may hold it: it is taken only
// when it is a valid plan for this map, old file and new file, and then every segment lies
// inside its file.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "update/delta.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The map's digest, the old file and the new size that the header must name; the seeds
    // name them.
    const std::string map_hash(64, 'a');
    const platform::FileStatus old{1'000'000, 1'700'000'000'000'000'000};
    constexpr std::int64_t kSize = 1'200'000;
    const auto plan = read_plan(bytes, map_hash, old, kSize);
    if (!plan) return 0;
    std::int64_t at = 0;
    for (const delta::Segment& s : *plan) {
        fuzz::require(s.at == at && s.length > 0);
        if (s.local()) fuzz::require(s.from + s.length <= old.size);
        at += s.length;
    }
    fuzz::require(at == kSize);
    return 0;
}
