// minisign's signature format on libsodium's Ed25519 and BLAKE2b.
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

namespace vesk::minisign {

namespace {

// Both binary layouts start with two algorithm letters and the 8-byte key id, so the key or
// signature begins at offset 10. A public key is 42 bytes in all, a signature 74.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init() returns 1 when the library is already initialised, so repeated calls pass and only
// a negative result is a failure.
void init_sodium() {
    if (sodium_init() < 0) throw SignatureError("libsodium을 초기화할 수 없습니다");
}

// Four characters give at most three bytes, so a buffer as long as the text suffices. Any foreign
// character, a line break included, makes the result empty, which callers catch by their length
// checks.
std::string base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return {};
    out.resize(len);
    return out;
}

std::string base64_encode(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The lines of a text file, line endings ("\n" or "\r\n") removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. A final line break adds no empty line:
    // "a\n" gives one line, "a\n\n" gives two.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// Takes a key file with its comment line, or the bare base64 line. Any other shape is decoded
// whole, where its line breaks or missing bytes lead to the SignatureError below.
PublicKey parse_public_key(std::string_view text) {
    init_sodium();
    std::string_view line = text;
    const auto lines = lines_of(text);
    if (lines.size() >= 2 && lines[0].starts_with(kUntrusted))
        line = lines[1];
    else if (lines.size() == 1)
        line = lines[0];
    const std::string raw = base64_decode(line);
    if (raw.size() != kKeyBytes || raw.compare(0, 2, "Ed") != 0)
        throw SignatureError("minisign Ed25519 공개 키가 아닙니다");
    PublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.id.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

// The inverse of parse_public_key: 42 bytes become 56 characters without a line break, which that
// function accepts as its one-line form.
std::string public_key_line(const PublicKey& key) {
    init_sodium();
    std::array<unsigned char, kKeyBytes> raw;
    raw[0] = 'E';
    raw[1] = 'd';
    std::copy(key.id.begin(), key.id.end(), raw.begin() + 2);
    std::copy(key.key.begin(), key.key.end(), raw.begin() + 10);
    return base64_encode(raw.data(), raw.size());
}

// The id is printed last byte first: bytes 01 02 03 04 05 06 07 08 give 0807060504030201.
std::string key_id_text(const KeyId& id) {
    std::string out;
    char buf[3];
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        std::snprintf(buf, sizeof buf, "%02X", *it);
        out += buf;
    }
    return out;
}

Signature parse_signature(std::string_view text) {
    init_sodium();
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        throw SignatureError("minisign 서명이 아닙니다");
    const std::string raw = base64_decode(lines[1]);
    const std::string global = base64_decode(lines[3]);
    // The lengths are tested first, so the fixed offsets used below stay within both strings.
    if (raw.size() != kSignatureBytes || global.size() != 64 ||
        (raw.compare(0, 2, "Ed") != 0 && raw.compare(0, 2, "ED") != 0))
        throw SignatureError("minisign Ed25519 서명이 아닙니다");
    // Blank lines after the fourth are tolerated; any other text there is refused.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) throw SignatureError("minisign 서명이 아닙니다");
    Signature sig;
    // "ED" marks a signature over the document's digest, "Ed" one over the document itself.
    sig.prehashed = raw[1] == 'D';
    std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
    sig.untrusted_comment = lines[0].substr(kUntrusted.size());
    sig.trusted_comment = lines[2].substr(kTrusted.size());
    std::copy_n(global.begin(), 64, sig.global_signature.begin());
    return sig;
}

// Writes the four lines that parse_signature reads. Line ends are always "\n", so a text read with
// "\r\n" does not come back byte for byte.
std::string signature_text(const Signature& sig) {
    init_sodium();
    std::array<unsigned char, kSignatureBytes> raw;
    raw[0] = 'E';
    raw[1] = sig.prehashed ? 'D' : 'd';
    std::copy(sig.key_id.begin(), sig.key_id.end(), raw.begin() + 2);
    std::copy(sig.signature.begin(), sig.signature.end(), raw.begin() + 10);
    return std::string(kUntrusted) + sig.untrusted_comment + "\n" +
           base64_encode(raw.data(), raw.size()) + "\n" + std::string(kTrusted) +
           sig.trusted_comment + "\n" +
           base64_encode(sig.global_signature.data(), sig.global_signature.size()) + "\n";
}

// Gives the exact bytes the signature covers: a copy of the document, or its unkeyed 64-byte
// BLAKE2b digest when `prehashed` is set.
std::string signed_message(std::string_view document, bool prehashed) {
    init_sodium();
    if (!prehashed) return std::string(document);
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       reinterpret_cast<const unsigned char*>(document.data()), document.size(),
                       nullptr, 0);
    return digest;
}

// A key counts only if it verifies both the document signature and the global signature. The first
// one that does ends the search, and the trusted comment is returned only then.
std::string verify(std::string_view document, std::string_view signature_text,
                   const std::vector<PublicKey>& keys) {
    const Signature sig = parse_signature(signature_text);
    // Key ids are 8 random bytes chosen by whoever made the key, not a digest of it: two listed
    // keys may share one, so every key with the signature's id is tried.
    bool known = false;
    std::string message;
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix, so a 20-byte comment makes 84 bytes. This ties the comment to this one
    // signature.
    std::string bound(sig.signature.begin(), sig.signature.end());
    bound += sig.trusted_comment;
    bool comment_failed = false;
    for (const PublicKey& key : keys) {
        if (key.id != sig.key_id) continue;
        // The message is built once, at the first key with a matching id, so a signature by an
        // unknown key costs no hashing.
        if (!known) message = signed_message(document, sig.prehashed);
        known = true;
        if (crypto_sign_verify_detached(sig.signature.data(),
                                        reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), key.key.data()) != 0)
            continue;
        if (crypto_sign_verify_detached(sig.global_signature.data(),
                                        reinterpret_cast<const unsigned char*>(bound.data()),
                                        bound.size(), key.key.data()) != 0) {
            // Remembered across the remaining keys, so that if none succeeds the error names the
            // comment and not the content.
            comment_failed = true;
            continue;
        }
        return sig.trusted_comment;
    }
    // No listed key carried the signature's id, so nothing was verified; the message gives the id
    // to look for.
    if (!known)
        throw SignatureError("모르는 키로 서명했습니다 (키 ID " + key_id_text(sig.key_id) + ")");
    if (comment_failed) throw SignatureError("서명의 신뢰 주석이 맞지 않습니다");
    throw SignatureError("서명이 내용과 맞지 않습니다");
}

}  // namespace vesk::minisign
