// The local manifest copy as a damaged client folder may hold it: a copy that loads must be a
// usable manifest with a version, and its records must be readable without surprises.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "tests/fuzz/fuzz_support.h"
#include "update/local_copy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const auto& dir = fuzz::scratch_folder();
    std::ofstream(dir / LOCAL_MANIFEST_NAME, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    const std::optional<Json> local = load_local_manifest(dir);
    // A start's reading of the copy finds what the whole document says.
    const std::optional<LocalCopy> copy = load_local_copy(dir);
    fuzz::require(copy.has_value() == local.has_value());
    if (!local) return 0;
    fuzz::require(*copy == local_copy_of(*local));
    fuzz::require(valid_manifest(*local) && present_member(*local, "version"));
    fuzz::read_records(*local);
    // Stored and loaded again, it is the same document.
    save_local_manifest(dir, *local);
    fuzz::require(load_local_manifest(dir) == local);
    return 0;
}
