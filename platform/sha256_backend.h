// Inside the platform layer only: what sha256_common.cpp and the system's back end
// (sha256_openssl.cpp or sha256_cng.cpp) give each other. Callers include sha256.h.
#pragma once

#include <cstddef>
#include <string>

namespace vesk::platform::detail {

// In sha256_common.cpp: `n` bytes as 2 * `n` lowercase hexadecimal digits.
std::string hex_of(const unsigned char* bytes, std::size_t n);

// In the back end: `n` bytes from the system's cryptographically secure random source.
void secure_random_bytes(unsigned char* out, std::size_t n);

}  // namespace vesk::platform::detail
