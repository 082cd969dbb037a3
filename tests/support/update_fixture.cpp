/*
 * Builds an update publication in memory, puts it on a test HTTP server, and makes an Updater
 * whose events and waits a test can read back. A Publication's files become manifest records, with
 * block maps and compressed objects derived from the content at each call. manifest(),
 * version_text() and serve() compute these bytes anew, so the sizes and hashes in the documents
 * match the served bodies only because equal input gives equal output. After a change to a
 * Publication, serve() has to be called again before the server shows it.
 */
#include "tests/support/update_fixture.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "launch/identity.h"
#include "platform/sha256.h"
#include "update/blockmap.h"
#include "update/download.h"

namespace vesk::testing {

namespace fs = std::filesystem;

// Works on the copy that events() takes under the lock, so posting threads are not held up while
// the strings are built. A bytes event with done 5 and total 20 gives "bytes 5/20"; other kinds
// give their name and text.
std::vector<std::string> EventLog::lines() const {
    std::vector<std::string> out;
    for (const Event& e : events()) {
        if (e.kind == EventKind::bytes)
            out.push_back("bytes " + std::to_string(e.done) + "/" + std::to_string(e.total));
        else
            out.push_back(std::string(kind_name(e.kind)) + " " + e.text);
    }
    return out;
}

std::vector<std::string> EventLog::statuses() const {
    std::vector<std::string> out;
    for (const Event& e : events())
        if (e.kind == EventKind::status) out.push_back(e.text);
    return out;
}

std::vector<std::string> EventLog::files() const {
    std::vector<std::string> out;
    for (const Event& e : events())
        if (e.kind == EventKind::file) out.push_back(e.text);
    return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> EventLog::bytes() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const Event& e : events())
        if (e.kind == EventKind::bytes) out.emplace_back(e.done, e.total);
    return out;
}

std::string sha256(const std::string& bytes) {
    return platform::sha256_hex(bytes);
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // A xorshift generator that reaches zero stays there, so the added 1 gives seed 0 a usable
    // start: x begins as 1, is 0x42021 after the three shifts, and the first byte is 0x21.
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string word_text(std::size_t size, std::uint32_t seed) {
    static const char* words[] = {"castle", "river", "goblin", "sword", "tower", "gold", "wind"};
    std::string out;
    std::uint32_t x = seed;
    for (std::size_t line = 0; out.size() < size; ++line) {
        out += std::to_string(line) + ":";
        for (int w = 0; w < 8; ++w) {
            x = x * 1103515245u + 12345u;
            out += ' ';
            // The word is picked from bit 16 upwards, because the low bits of a generator modulo a
            // power of two repeat after short cycles.
            out += words[(x >> 16) % 7];
        }
        out += '\n';
    }
    // The loop stops after a whole line at or past `size`; this cuts to the exact length, possibly
    // inside a word.
    out.resize(size);
    return out;
}

std::string gzip(const std::string& bytes) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    // zlib counts in uInt, so the input and the output bound must both fit in that type.
    zs.avail_in = static_cast<uInt>(bytes.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // A single Z_FINISH call ends the stream only if all the output fits, which is why the buffer
    // has deflateBound's worst case; any other result counts as a failure.
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

PublishedMap block_map(const std::string& content, std::uint32_t block_size) {
    blockmap::Builder builder(static_cast<std::int64_t>(content.size()), block_size);
    builder.add(content.data(), content.size());
    PublishedMap out{builder.map_bytes(), builder.sub_bytes(), {}};
    // The map is named by the hash of its own bytes. The companion has no entry in the member: it
    // is reached by adding SUB_SUFFIX to the map's path, as serve() does.
    const std::string hash = sha256(out.map);
    out.member = Json{{"p", std::string(blockmap::FOLDER) + "/" + hash + ".map"},
                      {"s", out.map.size()},
                      {"h", hash}};
    return out;
}

std::string zstd_frame(const std::string& plain, int window_log, bool known_size, int level) {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
    std::string out(ZSTD_compressBound(plain.size()) + 64, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{plain.data(), plain.size(), 0};
    if (known_size) {
        // Must come before the first compress call, since the size belongs in the frame header,
        // which is written first.
        ZSTD_CCtx_setPledgedSrcSize(cctx, plain.size());
    } else {
        // Fed before the end is told, the frame's size stays unknown to its header.
        ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
    }
    std::size_t left;
    do {
        // Returns how many bytes are still to be flushed; 0 means the frame is complete, its
        // checksum included.
        left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
        if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    } while (left != 0);
    ZSTD_freeCCtx(cctx);
    out.resize(o.pos);
    return out;
}

Json object_member(const std::string& bytes, std::int64_t frame,
                   const std::vector<std::int64_t>& offsets) {
    const std::string hash = sha256(bytes);
    // Size and hash describe the compressed bytes, not the plain file. The offsets also count
    // compressed bytes, while `frame` counts plain ones.
    return Json{{"p", std::string(COMPRESSED_FOLDER) + "/" + hash + ".zst"},
                {"s", bytes.size()},
                {"h", hash},
                {"f", frame},
                {"o", offsets}};
}

PublishedObject compressed_object(const std::string& content, std::int64_t frame) {
    PublishedObject out;
    std::vector<std::int64_t> offsets;
    // `frame` must be above zero or the loop would not advance. With 10 MiB of content and 4 MiB
    // frames, it cuts at 0, 4 and 8 MiB, so there are three offsets, the first 0, and the last
    // frame holds 2 MiB. Empty content gives no frames and no offsets.
    for (std::size_t at = 0; at < content.size(); at += static_cast<std::size_t>(frame)) {
        offsets.push_back(static_cast<std::int64_t>(out.bytes.size()));
        out.bytes += zstd_frame(content.substr(at, static_cast<std::size_t>(frame)));
    }
    out.member = object_member(out.bytes, frame, offsets);
    return out;
}

Json Publication::manifest() const {
    Json m = Json::object();
    m["format"] = 1;
    m["version"] = version;
    Json files_json = Json::array();
    for (const PubFile& f : files) {
        files_json.push_back(
            Json{{"p", f.p}, {"s", f.content.size()}, {"h", sha256(f.content)}, {"m", f.m}});
        if (f.map_block) files_json.back()["map"] = block_map(f.content, f.map_block).member;
        if (f.z_frame) files_json.back()["z"] = compressed_object(f.content, f.z_frame).member;
    }
    m["files"] = files_json;
    // Applied last, so an extra member with the name of a built one replaces it; tests can thus
    // publish odd values, even for "files".
    for (const auto& [k, v] : extra_manifest_members.items())
        m[k] = v;
    return m;
}

std::string Publication::version_text() const {
    Json v = Json::object();
    v["format"] = 1;
    v["version"] = version;
    if (with_gz) {
        // serve() compresses the same compact dump, so this size and hash fit the body it puts at
        // /manifest.json.gz.
        const std::string gz = gzip(dump_compact(manifest()));
        v["manifest"] =
            Json{{"gz", Json{{"p", "manifest.json.gz"}, {"s", gz.size()}, {"h", sha256(gz)}}}};
    }
    for (const auto& [k, val] : extra_version_members.items())
        v[k] = val;
    return dump_compact(v);
}

void Publication::serve(TestHttpServer& server) const {
    const std::string plain = dump_compact(manifest());
    const std::string gz = gzip(plain);
    server.put("/manifest.json", plain);
    if (sign)
        server.put("/manifest.json.minisig", sign("manifest.json", plain));
    else
        server.remove("/manifest.json.minisig");
    // A server may hold an earlier publication, so a document this one lacks is removed rather
    // than left to be found.
    if (with_gz)
        server.put("/manifest.json.gz", gz);
    else
        server.remove("/manifest.json.gz");
    for (const PubFile& f : files) {
        std::string target = "/";
        // File names may hold spaces or letters beyond ASCII, so the path is encoded for the URL;
        // the manifest keeps the plain name.
        target += encode_url_path(f.p);
        server.put(target, f.content);
        if (f.map_block) {
            const PublishedMap map = block_map(f.content, f.map_block);
            std::string at = "/";
            at += map.member["p"].get_ref<const std::string&>();
            server.put(at, map.map);
            server.put(at + blockmap::SUB_SUFFIX, map.subs);
        }
        if (f.z_frame) {
            const PublishedObject object = compressed_object(f.content, f.z_frame);
            std::string at = "/";  // (not "/" + ...: GCC 12 at -O2 warns of its own string code)
            at += object.member["p"].get_ref<const std::string&>();
            server.put(at, object.bytes);
        }
    }
    if (with_version_json) {
        const std::string v = version_text();
        server.put("/version.json", v);
        if (sign)
            server.put("/version.json.minisig", sign("version.json", v));
        else
            server.remove("/version.json.minisig");
    } else {
        server.remove("/version.json");
    }
}

std::unique_ptr<Updater> make_updater(const fs::path& client, const std::vector<std::string>& bases,
                                      EventLog& log, RecordedWaits& waits, UpdaterOptions options) {
    // `program` and `sleep` are set here whatever the caller put in `options`; the other seams
    // pass through.
    options.program = running_program();
    // The wait is noted and returns at once. `waits` is held by reference and the sink points into
    // `log`, so both must outlive the Updater.
    options.sleep = [&waits](std::chrono::milliseconds d) {
        std::lock_guard lock(waits.mutex);
        waits.waits.push_back(d);
    };
    return std::make_unique<Updater>(client, bases, log.sink(), std::move(options));
}

std::map<std::string, std::string> folder_contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root gives an empty map, the same as a root without regular files.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = read_text(e.path());
    return out;
}

}  // namespace vesk::testing
