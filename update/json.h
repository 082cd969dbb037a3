// JSON as the publication documents and state files need it: members kept in the order
// received, whole numbers held exactly as 64-bit integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vesk {

using Json = nlohmann::ordered_json;

// Parses one document: UTF-8 without a byte-order mark, one JSON value. Absent when the bytes
// are not valid UTF-8, not JSON, begin with a byte-order mark, or nest deeper than any
// publication does. `keep`, when given, sees each value as it is parsed and can drop it from
// the tree (nlohmann's parser callback).
std::optional<Json> parse_document(std::string_view bytes,
                                   const Json::parser_callback_t& keep = nullptr);

// The document as compact UTF-8 JSON (non-ASCII written as itself, no final line break).
std::string dump_compact(const Json& value);

// null, false, 0, "", [] and {}: each counts as a missing member.
bool is_empty_value(const Json& value);

// The member `name` of `object` unless it is missing or an empty value (or `object` is not an
// object).
const Json* present_member(const Json& object, const char* name);

// Members of a file, launcher or compressed-manifest record, read at the moment they are
// needed. A record that is not an object, or a member that is missing or of the wrong form,
// is a FormatError.
const Json& record_member(const Json& record, const char* name);
const std::string& record_path(const Json& record);  // "p": text
std::int64_t record_size(const Json& record);        // "s": whole number of bytes, at most 1 TiB
const std::string& record_hash(const Json& record);  // "h": 64 hexadecimal digits
// Whether the record's "m" is "n": a player's file, fetched only when it is missing.
bool record_only_when_missing(const Json& record);

}  // namespace vesk
