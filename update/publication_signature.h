// Signed publications: a launcher built with the operators' publication keys takes version.json
// and a plain manifest only with a valid signature beside them, and never goes back to an older
// publication than the client folder has already accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/errors.h"
#include "update/json.h"
#include "update/minisign.h"

namespace vesk {

// Signatures of signed publications: the document's name with this appended, at most this long.
inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";
inline constexpr std::size_t SIGNATURE_LIMIT = 64 * 1024;
// The same signatures named by the SHA-256 of the document they sign, in this folder: uploaded
// before the documents, so that a base never shows a document without its signature.
inline constexpr const char* SIGNATURES_FOLDER = "vesk-signatures";
// Where the signature of `document` lies under a base: SIGNATURES_FOLDER/<sha256>.minisig.
std::string signature_path(std::string_view document);
// The highest publication serial that a launcher with keys accepted for the client folder.
inline constexpr const char* SERIAL_NAME = ".vesk_serial";

// A Refusal that the signature of document `name` cannot be trusted, for `cause`.
Refusal signature_failure(const std::string& name, const std::string& cause);

// Refusal unless `signature` verifies `document` (the file `name`) with one of `keys` and its
// trusted comment does not name another file.
void check_signature(const std::string& name, const std::string& document,
                     const std::string& signature, const std::vector<minisign::PublicKey>& keys);

// A publication document's "serial": 0 when it has none; Refusal when it is not a whole number.
std::int64_t publication_serial(const Json& doc);
// The serial remembered in client folder `d`'s ".vesk_serial" (blanks around it and a leading
// "+" pass); 0 when there is none or it cannot be read: damaged.
std::int64_t accepted_serial(const std::filesystem::path& d);

}  // namespace vesk
