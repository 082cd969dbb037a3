// The operators' side of signed publications: minisign secret keys (read, made) and the
// signatures that vesk-publish writes beside version.json and manifest.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/minisign.h"

namespace vesk::publish {

struct SecretKey {
    minisign::KeyId id;
    std::array<unsigned char, 64> key;  // libsodium's Ed25519 secret key (seed and public key)
};

// Asks for the password of an encrypted key; `confirm` asks twice (a new key).
using PasswordSource = std::function<std::string(bool confirm)>;

// The password from VESK_PUBLISH_PASSWORD, else asked on the terminal without echo.
std::string password_from_environment_or_terminal(bool confirm);

// A minisign secret key file, unencrypted or encrypted with a password (asked only then).
// PublishError naming the file when it is not one or the password is wrong.
SecretKey read_secret_key(const std::filesystem::path& path, const PasswordSource& password);

// How hard the password's key derivation (scrypt) is: minisign's own limits by default.
struct KdfLimits {
    std::uint64_t ops = 33554432;
    std::uint64_t mem = 1073741824;
};

// A new key pair in minisign's files: the public key file and the secret key file, which is
// encrypted unless `password` is empty. Refuses to overwrite either file.
void make_key_pair(const std::filesystem::path& public_file,
                   const std::filesystem::path& secret_file, const std::string& password,
                   KdfLimits limits = {});

// The minisign signature (prehashed) of `document`, whose file name the trusted comment
// records.
std::string sign_document(std::string_view document, std::string_view file_name,
                          const SecretKey& key);

}  // namespace vesk::publish
