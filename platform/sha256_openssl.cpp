/*
 * Computes SHA-256 through OpenSSL's EVP interface and draws random bytes from RAND_bytes. Each
 * hash object owns one context, which the constructor starts, updates feed and the digest call
 * finishes; the fetched algorithm is shared by them all. A failing call becomes a runtime_error
 * carrying OpenSSL's queued error text.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>

#include "platform/sha256.h"
#include "platform/sha256_backend.h"

namespace vesk::platform {

namespace {

[[noreturn]] void throw_openssl(const char* what) {
    char buf[256];
    // Takes the oldest error from this thread's queue; text longer than `buf` is cut and still
    // terminated.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    throw std::runtime_error(std::string(what) + ": " + buf);
}

// Fetched once: an implicit fetch on every digest costs more than hashing a small file.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // A failed fetch stays null, so later calls throw without fetching again.
    if (!md) throw_openssl("EVP_MD_fetch");
    return md;
}

}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_MD_CTX_free accepts null, which `ctx` is when its allocation failed.
    ~Ctx() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    if (!ctx_->ctx || EVP_DigestInit_ex(ctx_->ctx, sha256_md(), nullptr) != 1)
        throw_openssl("EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t len) {
    if (EVP_DigestUpdate(ctx_->ctx, data, len) != 1) throw_openssl("EVP_DigestUpdate");
}

std::string Sha256::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx, md, &len) != 1) throw_openssl("EVP_DigestFinal_ex");
    // `md` has room for OpenSSL's longest digest; `len` is the part written, 32 bytes here.
    return detail::hex_of(md, len);
}

void detail::secure_random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw_openssl("RAND_bytes");
}

}  // namespace vesk::platform
