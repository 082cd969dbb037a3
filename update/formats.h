// The publication's documents as the launcher reads them, the rule that turns a manifest path
// into a local path, and the local manifest copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "update/json.h"

namespace vesk {

inline constexpr const char* LOCAL_MANIFEST_NAME = ".vesk_manifest.json";
// The launch sequence's log for support (this run's, and the one before).
inline constexpr const char* SUPPORT_LOG_NAME = ".vesk_launcher.log";
inline constexpr const char* PREVIOUS_SUPPORT_LOG_NAME = ".vesk_launcher.log.1";

// Limits on what a server can make the launcher hold in memory. version.json is a few hundred
// bytes; a manifest of 4,851 files is about 553 KB.
inline constexpr std::size_t VERSION_LIMIT = 1 << 20;      // version.json: 1 MiB
inline constexpr std::size_t MANIFEST_LIMIT = 256u << 20;  // a manifest, unpacked: 256 MiB
// Ceiling of one file's size: nothing a game ships comes near it, and four billion records of
// it still add up within 64 bits.
inline constexpr std::int64_t MAX_FILE_SIZE = std::int64_t{1} << 40;  // 1 TiB

// The manifest path `rel` ("/" between elements) as a local relative path. Rejects, with a
// FormatError, a path that begins with "/", holds ":", a backslash or NUL, or has an empty, "."
// or ".." element; on Windows also a character or name that Windows file names cannot hold
// (controls, <>"|?*, a trailing dot or blank, device names such as CON or NUL). Looks only at
// the text.
std::filesystem::path safe_rel(std::string_view rel);
// The checks of safe_rel alone (the same FormatError), for callers that join the text to a
// folder themselves.
void check_rel(std::string_view rel);

// Whether `rel` names a file of the launcher's own: a state file or its temporary name, a
// marker, anything below such a name, a piece, or (when `launcher_name` is not empty, the
// launcher's file name in the client folder) the launcher with its ".new" and ".old". Compared
// as Windows compares names.
bool owned_by_launcher(std::string_view rel, std::string_view launcher_name);

// The state files, their temporary names and the markers that the launcher owns at the top of a
// client folder (as owned_by_launcher knows them).
std::span<const std::string_view> owned_top_names();

// check_rel, then the same FormatError for a name the launcher owns.
void check_listed_path(std::string_view rel, std::string_view launcher_name);

// `rel` as a console line or message shows it: as it is, or quoted as quote_for_message does
// when it holds a line break or another character that would not show as itself.
std::string display_path(std::string_view rel);

// `text` quoted for a message: in single quotes (double quotes when it holds a single quote and
// no double quote), with backslashes, the quote and unprintable characters escaped.
std::string quote_for_message(std::string_view text);

// Under the update base, the folder of the publication's compressed objects.
inline constexpr const char* COMPRESSED_FOLDER = "vesk-compressed";
// Plain bytes per frame of a compressed object: a power of two within these.
inline constexpr std::int64_t MIN_FRAME_SIZE = std::int64_t{64} << 10;  // 64 KiB
inline constexpr std::int64_t MAX_FRAME_SIZE = std::int64_t{64} << 20;  // 64 MiB

// A file record's "z" member: the file's compressed object under the base, its size and
// SHA-256, the plain bytes per frame and where in the object each frame starts. Frame i decodes
// to plain bytes [i * frame, min((i + 1) * frame, plain size)) and spans object bytes
// [offsets[i], offsets[i + 1]), the last one up to `size`.
struct CompressedRef {
    std::string path;
    std::int64_t size = 0;
    std::string hash;
    std::int64_t frame = 0;
    std::vector<std::int64_t> offsets;

    std::size_t frames() const { return offsets.size(); }
    // Where frame i ends in the object.
    std::int64_t frame_end(std::size_t i) const {
        return i + 1 < offsets.size() ? offsets[i + 1] : size;
    }
};

// The "z" member of `record`, a file of `plain_size` bytes; absent when the record has none. A
// member that breaks the object's rules (its path not in COMPRESSED_FOLDER or not a safe path, a
// size of 0 or not below the plain size, a frame size that is not a power of two within the
// limits, offsets that do not start at 0, do not rise or do not number the frames) is a
// FormatError: the caller ignores the member and fetches the plain file.
std::optional<CompressedRef> compressed_of(const Json& record, std::int64_t plain_size);

// An object whose "format" is the number 1 and whose "files" is an array.
bool valid_manifest(const Json& m);

// The bytes of version.json as a version document: absent when they are not UTF-8 JSON, not an
// object, of another "format" than 1, or without a "version".
std::optional<Json> version_document(std::string_view bytes);

// The local manifest copy of client folder `d`, or absent when it is missing, unreadable,
// larger than MANIFEST_LIMIT, malformed, invalid or without a "version". Never fails. `keep` is
// handed to parse_document.
std::optional<Json> load_local_manifest(const std::filesystem::path& d,
                                        const Json::parser_callback_t& keep = nullptr);

// Stores `m` as the local manifest copy, atomically.
void save_local_manifest(const std::filesystem::path& d, const Json& m);
// The same from the manifest's text as dump_compact gives it.
void save_local_manifest_text(const std::filesystem::path& d, std::string_view text);

// Writes `content` to `path` + ".tmp", then renames that over `path` in one step. The rename is
// tried again while another program holds either file (platform::retry_while_held, waiting
// through `sleep`, or for real when it is empty), then fails with LauncherError naming the file.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           const platform::Sleep& sleep = {});

// Whether Windows takes path element `element` for a device, whatever follows its first dot
// ("NUL.txt" too).
bool windows_device_name(std::string_view element);

}  // namespace vesk
