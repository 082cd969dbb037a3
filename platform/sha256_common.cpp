// The parts of sha256.h that do not depend on the back end.
#include <cstdint>

#include "platform/sha256.h"
#include "platform/sha256_backend.h"

namespace vesk::platform {

namespace detail {

std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string hex(n * 2, '0');
    for (std::size_t i = 0; i < n; ++i) {
        // The high half of the byte comes first: 0xa7 gives 'a', then '7'.
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 15];
    }
    return hex;
}

}  // namespace detail

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_digest();
}

std::uint32_t secure_random_u32() {
    unsigned char b[4];
    detail::secure_random_bytes(b, sizeof b);
    // The first byte is the lowest: 01 02 03 04 gives 0x04030201. Each byte is widened before its
    // shift, so 0x80 or more shifted by 24 cannot overflow a signed int.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

}  // namespace vesk::platform
