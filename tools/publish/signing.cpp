/*
 * Reads and makes minisign key files, and signs documents with the keys they hold. make_key_pair
 * fills a fixed-size record, encrypts its key number when a password is given and writes it as
 * base64; read_secret_key undoes those steps and returns the SecretKey that sign_document takes.
 * Both directions share the record's byte offsets, checksum() and apply_password(), so a change to
 * one of these changes the file format for reading and writing alike. Reading, making and signing
 * each initialise libsodium first.
 */
#include "tools/publish/signing.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "tools/publish/error.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// minisign's secret key file, decoded: algorithms, key derivation parameters, then the key
// number (key id, secret key, checksum), XORed with the derived stream when encrypted.
constexpr std::size_t kKeyNumBytes = 8 + 64 + 32;
// In order: signature algorithm, key derivation, checksum algorithm, salt, ops, mem, key number.
// Adding up the sizes gives the offsets used below: salt at 6, ops at 38, mem at 46, key number at
// 54, 158 bytes in all.
constexpr std::size_t kSecretFileBytes = 2 + 2 + 2 + 32 + 8 + 8 + kKeyNumBytes;

void init_sodium() {
    // sodium_init returns 1 when the library is ready already, so repeated calls pass and a
    // negative result alone is an error.
    if (sodium_init() < 0) throw PublishError("libsodium could not be initialised");
}

std::string base64(const unsigned char* data, std::size_t len) {
    std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts the terminating NUL that libsodium writes, which must not reach
    // the file: 158 bytes give 213 characters here, 212 after the cut.
    out.resize(out.size() - 1);
    return out;
}

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t v = 0;
    // Starting at the highest byte leaves p[0] lowest, whatever the host's byte order.
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

void store_le64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8)
        p[i] = static_cast<unsigned char>(v & 0xff);
}

// Unkeyed BLAKE2b over 74 bytes: algorithm, key id, secret key. The order of the updates is part
// of the file format. It needs the id and key in plain form, so it runs before encryption when a
// key is made and after decryption when one is read.
std::array<unsigned char, 32> checksum(const unsigned char* alg, const unsigned char* id,
                                       const unsigned char* sk) {
    std::array<unsigned char, 32> out;
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, out.size());
    crypto_generichash_update(&st, alg, 2);
    crypto_generichash_update(&st, id, 8);
    crypto_generichash_update(&st, sk, 64);
    crypto_generichash_final(&st, out.data(), out.size());
    return out;
}

// XORs the key number with the stream that scrypt derives from the password.
void apply_password(unsigned char* keynum, const std::string& password, const unsigned char* salt,
                    std::uint64_t ops, std::uint64_t mem) {
    std::array<unsigned char, kKeyNumBytes> stream;
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), password.data(),
                                           password.size(), salt, ops,
                                           static_cast<std::size_t>(mem)) != 0)
        throw PublishError("not enough memory to derive the key from the password");
    // XOR undoes itself, so the same function encrypts and decrypts, provided that password, salt,
    // ops and mem are the same both times. The checksum is covered too.
    for (std::size_t i = 0; i < kKeyNumBytes; ++i)
        keynum[i] ^= stream[i];
    sodium_memzero(stream.data(), stream.size());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PublishError("cannot read the key file " + shown(path));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_new_file(const fs::path& path, const std::string& text, fs::perms perms) {
    // symlink_status does not follow links, so a link whose target is missing also counts as an
    // existing file.
    if (fs::exists(fs::symlink_status(path)))
        throw PublishError("the key file " + shown(path) +
                           " exists already; choose another name or remove it first");
    {
        // The inner block closes the stream before the permissions change. The explicit flush
        // brings out write errors that would otherwise surface in the destructor, where they are
        // lost.
        std::ofstream out(path, std::ios::binary);
        out << text;
        if (!out.flush()) throw PublishError("cannot write the key file " + shown(path));
    }
    fs::permissions(path, perms);
}

}  // namespace

std::string password_from_environment_or_terminal(bool confirm) {
    // A variable that is set wins even when `confirm` is true; nothing is asked then.
    if (const char* env = std::getenv("VESK_PUBLISH_PASSWORD")) return env;
    std::FILE* tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        throw PublishError(
            "the key is encrypted: set VESK_PUBLISH_PASSWORD or run from a terminal");
    termios old{};
    const int fd = fileno(tty);
    const bool terminal = tcgetattr(fd, &old) == 0;
    // Turns echo off for one line and puts the old settings back before anything else happens.
    // TCSAFLUSH also drops input typed ahead of the prompt. The newline is printed here because
    // the user's own Enter was not echoed. End of input gives an empty password.
    auto ask = [&](const char* prompt) {
        std::fputs(prompt, tty);
        std::fflush(tty);
        if (terminal) {
            termios quiet = old;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(fd, TCSAFLUSH, &quiet);
        }
        char buf[1024];
        const bool got = std::fgets(buf, sizeof buf, tty) != nullptr;
        if (terminal) tcsetattr(fd, TCSAFLUSH, &old);
        std::fputs("\n", tty);
        std::string line = got ? buf : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // `line` holds its own copy by now, so the stack buffer can be wiped.
        sodium_memzero(buf, sizeof buf);
        return line;
    };
    std::string password = ask("Password: ");
    if (confirm && ask("Password (again): ") != password) {
        // Nothing owns the FILE, so it has to be closed by hand before the throw as well as on the
        // normal path.
        std::fclose(tty);
        throw PublishError("the two passwords differ");
    }
    std::fclose(tty);
    return password;
}

// Decodes the second line of the file, checks the markers, decrypts if needed, and compares the
// checksum last, because it covers the plain key number. A SecretKey is returned after all these
// checks have passed.
SecretKey read_secret_key(const fs::path& path, const PasswordSource& password) {
    init_sodium();
    const std::string text = read_text(path);
    std::istringstream lines(text);
    std::string comment, line;
    std::getline(lines, comment);
    std::getline(lines, line);
    // getline leaves the carriage return of a CRLF file in place, and the decoder, given no
    // characters to ignore, would reject it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::array<unsigned char, kSecretFileBytes> raw;
    std::size_t len = 0;
    // The order of the tests matters: `raw` starts uninitialised, and its markers are compared
    // after the decoder has succeeded and filled all 158 bytes.
    if (!comment.starts_with("untrusted comment: ") ||
        sodium_base642bin(raw.data(), raw.size(), line.data(), line.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        len != raw.size() || std::memcmp(raw.data(), "Ed", 2) != 0 ||
        std::memcmp(raw.data() + 4, "B2", 2) != 0)
        throw PublishError(shown(path) + " is not a minisign secret key");
    const unsigned char* kdf = raw.data() + 2;
    unsigned char* keynum = raw.data() + 54;
    const bool encrypted = std::memcmp(kdf, "Sc", 2) == 0;
    // Two zero bytes mean no encryption and "Sc" means scrypt; other values are refused.
    if (!encrypted && (kdf[0] != 0 || kdf[1] != 0))
        throw PublishError(shown(path) + " uses a key derivation this tool does not know");
    if (encrypted) {
        // The password source is called on this branch alone, with false because an existing key
        // needs no second entry.
        std::string pw = password(false);
        apply_password(keynum, pw, raw.data() + 6, load_le64(raw.data() + 38),
                       load_le64(raw.data() + 46));
        sodium_memzero(pw.data(), pw.size());
    }
    // A wrong password still decrypts to some 104 bytes; the mismatch here is what reveals it.
    const auto expected = checksum(raw.data(), keynum, keynum + 8);
    const bool zero =
        std::all_of(keynum + 72, keynum + 104, [](unsigned char c) { return c == 0; });
    // An unencrypted key may carry no checksum at all.
    if (std::memcmp(expected.data(), keynum + 72, 32) != 0 && (encrypted || !zero))
        throw PublishError(encrypted ? "wrong password for the key " + shown(path)
                                     : shown(path) + " is damaged (its checksum does not match)");
    SecretKey key;
    std::copy_n(keynum, 8, key.id.begin());
    std::copy_n(keynum + 8, 64, key.key.begin());
    // `keynum` points into `raw`, so both copies above must be made before the wipe.
    sodium_memzero(raw.data(), raw.size());
    return key;
}

void make_key_pair(const fs::path& public_file, const fs::path& secret_file,
                   const std::string& password, KdfLimits limits) {
    init_sodium();
    minisign::PublicKey pub;
    // The zeros matter: without a password the key derivation field stays 0, which read_secret_key
    // takes as unencrypted.
    std::array<unsigned char, kSecretFileBytes> raw{};
    unsigned char* keynum = raw.data() + 54;
    randombytes_buf(pub.id.data(), pub.id.size());
    crypto_sign_keypair(pub.key.data(), keynum + 8);
    std::copy(pub.id.begin(), pub.id.end(), keynum);
    std::memcpy(raw.data(), "Ed", 2);
    std::memcpy(raw.data() + 4, "B2", 2);
    // Has to come before apply_password, which encrypts the checksum together with the id and the
    // key.
    const auto sum = checksum(raw.data(), keynum, keynum + 8);
    std::copy(sum.begin(), sum.end(), keynum + 72);
    if (!password.empty()) {
        // The salt, ops and mem are stored in the clear, since a reader needs them to derive the
        // same stream again.
        std::memcpy(raw.data() + 2, "Sc", 2);
        randombytes_buf(raw.data() + 6, 32);
        store_le64(raw.data() + 38, limits.ops);
        store_le64(raw.data() + 46, limits.mem);
        apply_password(keynum, password, raw.data() + 6, limits.ops, limits.mem);
    }
    const std::string id = minisign::key_id_text(pub.id);
    write_new_file(secret_file,
                   "untrusted comment: minisign encrypted secret key\n" +
                       base64(raw.data(), raw.size()) + "\n",
                   fs::perms::owner_read | fs::perms::owner_write);
    sodium_memzero(raw.data(), raw.size());
    write_new_file(public_file,
                   "untrusted comment: minisign public key " + id + "\n" +
                       minisign::public_key_line(pub) + "\n",
                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                       fs::perms::others_read);
}

// Makes two signatures: one over the prehashed document, and a global one over that signature
// followed by the trusted comment. The second ties the time and file name to this document's
// signature.
std::string sign_document(std::string_view document, std::string_view file_name,
                          const SecretKey& key) {
    init_sodium();
    minisign::Signature sig;
    sig.prehashed = true;
    sig.key_id = key.id;
    const std::string message = minisign::signed_message(document, true);
    crypto_sign_detached(sig.signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         key.key.data());
    sig.untrusted_comment = "signature from vesk-publish secret key";
    sig.trusted_comment =
        "timestamp:" + std::to_string(static_cast<long long>(std::time(nullptr))) +
        "\tfile:" + std::string(file_name) + "\thashed";
    // The comment must be final at this point: a later change to it would make the global
    // signature fail to verify.
    std::string bound(sig.signature.begin(), sig.signature.end());
    bound += sig.trusted_comment;
    crypto_sign_detached(sig.global_signature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(bound.data()), bound.size(),
                         key.key.data());
    return minisign::signature_text(sig);
}

}  // namespace vesk::publish
