// Detached signatures in minisign's format: Ed25519 over a document (or over its BLAKE2b-512
// digest, the "prehashed" form), plus a second signature that binds the trusted comment.
//
//   untrusted comment: <text>
//   base64( algorithm "Ed" or "ED" | key id (8) | signature (64) )
//   trusted comment: <text>
//   base64( signature (64) over signature | trusted comment )
//
// A public key is base64( "Ed" | key id (8) | Ed25519 public key (32) ).
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId id;
    std::array<unsigned char, 32> key;
};

// A signature or key that is malformed, made by another key, or does not match; the text says
// which.
class SignatureError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The base64 line of a .pub file, or the whole file. SignatureError when it is not a minisign
// Ed25519 public key.
PublicKey parse_public_key(std::string_view text);

// The base64 line of a public key.
std::string public_key_line(const PublicKey& key);

// A key id as minisign prints it: the little-endian number in 16 uppercase hexadecimal digits.
std::string key_id_text(const KeyId& id);

struct Signature {
    bool prehashed;  // "ED": over the BLAKE2b-512 digest of the document
    KeyId key_id;
    std::array<unsigned char, 64> signature;
    std::string untrusted_comment;
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature;
};

// The text of a .minisig file; SignatureError when it is not one.
Signature parse_signature(std::string_view text);

// The text of a .minisig file for `signature`.
std::string signature_text(const Signature& signature);

// What the signature signs of `document`: the document itself, or its BLAKE2b-512 digest.
std::string signed_message(std::string_view document, bool prehashed);

// Checks `signature_text` over `document` with the listed key that made it, the trusted comment
// included, and returns the trusted comment. SignatureError with the reason otherwise.
std::string verify(std::string_view document, std::string_view signature_text,
                   const std::vector<PublicKey>& keys);

}  // namespace vesk::minisign
