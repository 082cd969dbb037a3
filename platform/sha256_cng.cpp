// SHA-256 and secure random numbers from CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "platform/sha256_backend.h"

namespace vesk::platform {

namespace {

// Turns a failed call into an exception whose text has the status as eight hexadecimal digits:
// -1073741811 is written as 0xc000000d.
[[noreturn]] void throw_status(const char* what, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string(what) + " failed: NTSTATUS " + code);
}

// Opened once: the provider is thread-safe and opening it costs more than hashing a small file.
struct Provider {
    BCRYPT_ALG_HANDLE alg = nullptr;
    DWORD object_size = 0;
    Provider() {
        NTSTATUS s = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        // An NTSTATUS below zero is a failure; success and informational values are zero or more.
        if (s < 0) throw_status("BCryptOpenAlgorithmProvider", s);
        ULONG got = 0;
        s = BCryptGetProperty(alg, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&object_size),
                              sizeof object_size, &got, 0);
        if (s < 0) throw_status("BCryptGetProperty", s);
    }
};

// The first caller opens the provider while concurrent callers wait; if that throws, the next call
// tries again.
const Provider& provider() {
    static const Provider p;
    return p;
}

}  // namespace

struct Sha256::Ctx {
    std::vector<UCHAR> object;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Runs before `object` is freed, so the hash is destroyed while its memory still exists.
    // `hash` is null when BCryptCreateHash failed.
    ~Ctx() {
        if (hash) BCryptDestroyHash(hash);
    }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    const Provider& p = provider();
    // Sized before the hash is created and not resized later, because the hash works inside this
    // buffer.
    ctx_->object.resize(p.object_size);
    const NTSTATUS s = BCryptCreateHash(p.alg, &ctx_->hash, ctx_->object.data(),
                                        static_cast<ULONG>(ctx_->object.size()), nullptr, 0, 0);
    if (s < 0) throw_status("BCryptCreateHash", s);
}

// Defaulted here, where Ctx is complete, as unique_ptr needs to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
    auto* p = static_cast<PUCHAR>(const_cast<void*>(data));
    while (len > 0) {
        // BCryptHashData takes a 32-bit length, so larger input goes in pieces of at most 1 GiB:
        // 2.5 GiB takes three calls. Empty input makes none.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(len, 1u << 30));
        const NTSTATUS s = BCryptHashData(ctx_->hash, p, n, 0);
        if (s < 0) throw_status("BCryptHashData", s);
        p += n;
        len -= n;
    }
}

std::string Sha256::hex_digest() {
    // BCryptFinishHash wants exactly the digest's length, 32 bytes for SHA-256.
    UCHAR md[32];
    const NTSTATUS s = BCryptFinishHash(ctx_->hash, md, sizeof md, 0);
    if (s < 0) throw_status("BCryptFinishHash", s);
    return detail::hex_of(md, sizeof md);
}

void detail::secure_random_bytes(unsigned char* out, std::size_t n) {
    const NTSTATUS s =
        BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (s < 0) throw_status("BCryptGenRandom", s);
}

}  // namespace vesk::platform
