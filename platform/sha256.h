// SHA-256 behind a small interface (libcrypto here; a Windows build may use CNG).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::platform {

class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t len);
    // The digest as 64 lowercase hexadecimal digits; the object cannot be updated afterwards.
    std::string hex_digest();

  private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

std::string sha256_hex(std::string_view bytes);

// 32 bits from the system's cryptographically secure random source.
std::uint32_t secure_random_u32();

}  // namespace vesk::platform
