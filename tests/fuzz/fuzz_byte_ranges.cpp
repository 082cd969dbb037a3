// An answer to a range request as a hostile server may send it: one range with its
// Content-Range, or multipart/byteranges. Whatever it holds, the reader hands over exactly the
// bytes of the ranges asked for, in order, or says that the ranges were not served.
//
// Input: the Content-Type line, the Content-Range line, then the body.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_support.h"
#include "update/byte_ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vesk;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto line = [&] {
        const std::size_t end = input.find('\n');
        const std::string_view l = input.substr(0, end);
        input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
        return std::string(l);
    };
    const std::string content_type = line(), content_range = line();
    const std::string_view body = input;
    constexpr std::int64_t kTotal = 5000;
    const std::vector<ByteRange> one{{100, 199}};
    const std::vector<ByteRange> several{{0, 9}, {100, 199}, {1000, 1000}, {4990, 4999}};
    for (const auto& wanted : {one, several}) {
        for (int status : {200, 206}) {
            std::size_t at = 0;
            auto read = [&](char* buf, std::size_t n) {
                // Small, uneven reads: parts and boundaries fall across them.
                n = std::min({n, body.size() - at, std::size_t{7} + at % 13});
                std::memcpy(buf, body.data() + at, n);
                at += n;
                return n;
            };
            try {
                RangeReader reader(status, content_type, content_range, kTotal, wanted, read);
                for (const ByteRange& r : wanted) {
                    std::int64_t got = 0;
                    reader.next([&](const char*, std::size_t n) {
                        got += static_cast<std::int64_t>(n);
                        fuzz::require(got <= r.last - r.first + 1);
                    });
                    fuzz::require(got == r.last - r.first + 1);
                }
                fuzz::require(reader.done() && reader.left() == 0);
                reader.finish();
            } catch (const RangesNotServed&) {
            }
        }
    }
    return 0;
}
