/*
 * Builds the JSON documents of a publication and checks the version that goes into them.
 * make_documents works in a fixed order, because each step needs the bytes of the one before: the
 * manifest is serialised, then compressed, and version.json records the size and digest of the
 * compressed copy. gzip_stable keeps those bytes the same from run to run, and own_paths lists the
 * names that the publication takes for itself.
 */
#include "tools/publish/documents.h"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <stdexcept>

#include "platform/sha256.h"
#include "tools/publish/error.h"
#include "tools/publish/names.h"
#include "update/publication_signature.h"

namespace vesk::publish {

namespace {

// Part of the output's identity: another level can give other bytes, and so another digest in
// version.json.
constexpr int kGzipLevel = 9;
// The operating system field of the gzip header: "Unix", written whatever system builds the
// publication, so the bytes do not depend on where the tool ran.
constexpr int kGzipOs = 3;

// The manifest's record of a copied item.
Json record(const Item& item) {
    Json r = Json::object();
    r["p"] = item.rel;
    r["s"] = item.size;
    r["h"] = item.hash;
    // Unset optional members are left out of the record, not written as null.
    if (item.mode) r["m"] = item.mode;
    if (!item.map.is_null()) r["map"] = item.map;
    if (!item.z.is_null()) r["z"] = item.z;
    return r;
}

}  // namespace

Json parse_version(std::string_view typed, VersionForm form) {
    const std::string text(typed);
    if (!valid_utf8(text)) throw PublishError("the version " + shown(text) + " is not valid UTF-8");
    if (form == VersionForm::number) {
        // With exceptions off, bad input comes back as a discarded value, which the next test
        // turns into a PublishError.
        const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_number() ||
            (value.is_number_float() && !std::isfinite(value.get<double>())))
            throw PublishError("--version-number " + shown(text) +
                               " is not a JSON number such as 42 or 1.5; publish other versions "
                               "as text with --version");
        // The text must survive a round trip: 42 prints as 42 and passes, while 1.10 prints as 1.1
        // and is refused.
        if (dump_compact(value) != text)
            throw PublishError("--version-number " + shown(text) + " would be published as " +
                               dump_compact(value) + ", and launchers compare numbers by value (" +
                               dump_compact(value) + " and " + text +
                               " are one version to them); publish the text with --version " +
                               text + ", or write the number as " + dump_compact(value));
        if (is_empty_value(value))
            throw PublishError("--version-number " + text +
                               " is what launchers read as no version at all; choose another");
        return value;
    }
    std::string value = text;
    // The form that once asked for text explicitly: the text inside the quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        // A discarded value is not a string either, so one test also refuses text such as "a" "b",
        // which has quotes at both ends but is no single literal.
        const Json literal = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!literal.is_string())
            throw PublishError("the version " + shown(text) +
                               " is neither text nor a JSON string; drop the quotes");
        value = literal.get<std::string>();
    }
    if (value.empty())
        throw PublishError("the version is empty, which launchers read as no version at all");
    // The checks from here on see the decoded text, so an escape such as \n inside a quoted
    // literal is caught too. The cast keeps UTF-8 bytes from 0x80 up from turning negative, where
    // char is signed, and passing for control characters.
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw PublishError("the version " + shown(value) +
                               " holds a control character; type it without one");
    // front() and back() need a non-empty string, which the earlier check ensures.
    if (value.front() == ' ' || value.back() == ' ')
        throw PublishError("the version " + shown(value) +
                           " begins or ends with a blank, which would make two versions look "
                           "alike; type it without");
    return value;
}

std::string gzip_stable(std::string_view text) {
    // avail_in is a uInt, so a longer input would be cut short by the cast below.
    if (text.size() > UINT_MAX) throw std::length_error("gzip: input too large");
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    gz_header header{};  // time 0, no name, no comment, no extra field
    header.os = kGzipOs;
    // zlib keeps the pointer, so header must outlive the deflate calls; setting it is only
    // possible between deflateInit2 and the first deflate.
    deflateSetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    std::string out;
    char buf[64 * 1024];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        // All input is supplied at once, so Z_FINISH is right from the first call: Z_OK means the
        // buffer filled and more output follows, Z_STREAM_END that the stream is complete.
        rc = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
    return out;
}

Documents make_documents(const Json& version, std::int64_t serial, const std::vector<Item>& files,
                         const Item* launcher) {
    Json manifest = Json::object();
    manifest["format"] = 1;
    manifest["version"] = version;
    manifest["serial"] = serial;
    Json& records = manifest["files"] = Json::array();
    for (const Item& item : files)
        records.push_back(record(item));
    if (launcher) manifest["launcher"] = record(*launcher);
    Documents docs;
    docs.manifest = dump_compact(manifest);
    docs.manifest_gz = gzip_stable(docs.manifest);

    Json doc = Json::object();
    doc["format"] = 1;
    doc["version"] = version;
    doc["serial"] = serial;
    // Size and digest describe the compressed bytes, not the JSON inside them.
    doc["manifest"] = {{"gz",
                        {{"p", MANIFEST_GZ_NAME},
                         {"s", static_cast<std::int64_t>(docs.manifest_gz.size())},
                         {"h", platform::sha256_hex(docs.manifest_gz)}}}};
    if (launcher) doc["launcher"] = record(*launcher);
    docs.version = dump_compact(doc);
    return docs;
}

// Each document takes four names: itself, its signature, and a ".tmp" of both. That makes 12
// paths, or 13 with a launcher.
std::vector<std::string> own_paths(const std::optional<std::string>& launcher_path) {
    std::vector<std::string> own;
    for (const char* doc : {VERSION_NAME, MANIFEST_NAME, MANIFEST_GZ_NAME}) {
        own.push_back(doc);
        own.push_back(std::string(doc) + ".tmp");
        own.push_back(std::string(doc) + SIGNATURE_SUFFIX);
        own.push_back(std::string(doc) + SIGNATURE_SUFFIX + ".tmp");
    }
    if (launcher_path) own.push_back(*launcher_path);
    return own;
}

}  // namespace vesk::publish
