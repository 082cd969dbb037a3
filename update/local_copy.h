// What a start reads of the local manifest copy: its version and, per listed file, the members
// that the quick check compares. Each record is taken in as the copy is parsed and no tree of
// the whole document is kept: on every start thousands of records pass through here, and fresh
// memory costs a start more than the parsing does.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/json.h"

namespace vesk {

struct LocalRecord {
    std::optional<std::string> path;           // "p", when it is text
    std::optional<std::int64_t> size;          // "s", when record_size takes it
    std::optional<std::array<char, 64>> hash;  // "h", when record_hash takes it
    bool only_when_missing = false;            // "m" is "n"

    std::string_view hash_text() const { return {hash->data(), hash->size()}; }
    bool operator==(const LocalRecord&) const = default;
};

struct LocalCopy {
    Json version;  // the copy's "version" member
    std::vector<LocalRecord> files;
    std::int64_t serial = 0;  // the copy's "serial" when it is a whole number, else 0
    bool operator==(const LocalCopy&) const = default;
};

// The members of one record of "files" (any value; what is not usable stays absent).
LocalRecord local_record(const Json& record);

// `manifest`'s version and records (a manifest held in memory, taken as it is).
LocalCopy local_copy_of(const Json& manifest);

// The local manifest copy of client folder `d`, read through load_local_manifest: absent where
// that is, else what local_copy_of makes of what it loads. Never fails.
std::optional<LocalCopy> load_local_copy(const std::filesystem::path& d);

}  // namespace vesk
