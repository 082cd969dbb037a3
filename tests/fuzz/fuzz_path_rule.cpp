// The relative-path rule on any text: what it accepts stays below the client folder and holds
// nothing the system would cut short; its message always quotes the text in one line.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    const std::string rel(reinterpret_cast<const char*>(data), size);
    const std::string shown = quote_for_message(rel);
    fuzz::require(shown.find('\n') == std::string::npos && shown.find('\0') == std::string::npos);
    fuzz::require(display_path(rel).find('\n') == std::string::npos);
    (void)owned_by_launcher(rel, "VeskLauncher.exe");
    try {
        const auto local = safe_rel(rel);
        fuzz::require(rel.find('\0') == std::string::npos);
        fuzz::require(!local.is_absolute() && !local.has_root_name());
        for (const auto& element : local)
            fuzz::require(element != ".." && element != "." && !element.empty());
        const auto joined = (std::filesystem::path("/client") / local).lexically_normal();
        fuzz::require(joined.string().starts_with("/client/"));
    } catch (const FormatError& e) {
        fuzz::require(std::string(e.what()) == "목록에 잘못된 경로가 있다: " + shown);
    }
    return 0;
}
