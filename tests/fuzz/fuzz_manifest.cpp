// manifest.json as a server sends it, and every record in it as the update run reads them.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::optional<Json> m =
        parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
    if (m) fuzz::read_records(*m);
    return 0;
}
