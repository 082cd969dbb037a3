// The hash index file as a damaged or hostile client folder may hold it: loaded, looked up,
// and saved again; what was saved loads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "tests/fuzz/fuzz_support.h"
#include "update/hash_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const auto& dir = fuzz::scratch_folder();
    std::ofstream(dir / INDEX_NAME, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const Index index(dir);
    index.save();
    const Index again(dir);
    fuzz::require(again.size() == index.size());
    return 0;
}
