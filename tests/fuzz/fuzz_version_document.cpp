// version.json as a server sends it: parsed, checked, and its launcher and manifest records read.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"
#include "update/updater.h"

// Bytes that version_document turns down end the run early. An accepted document must be an object
// with a version, and FormatError from a record's fields is an ordinary refusal, while a property
// that does not hold aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::optional<Json> v = version_document(bytes);
    if (!v) return 0;
    fuzz::require(v->is_object() && present_member(*v, "version"));
    for (const char* name : {"launcher", "manifest"}) {
        const Json* record = present_member(*v, name);
        if (!record) continue;
        // The manifest's path, size and hash sit one level down, in "gz"; without it there is
        // nothing to read.
        if (std::string_view(name) == "manifest") record = present_member(*record, "gz");
        if (!record) continue;
        try {
            (void)record_path(*record);
            fuzz::require(record_size(*record) >= 0);
            fuzz::require(record_hash(*record).size() == 64);
        } catch (const FormatError&) {
        }
    }
    return 0;
}
