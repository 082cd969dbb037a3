/*
 * Decides where a launcher executable goes in a publication and what it is called, and refuses one
 * that does not fit. plan_launcher is the entry: it checks the executable and its path, then hands
 * over to check_launcher_build, which reads the JSON file beside the executable. From that record
 * the launcher must be packaged, match the named settings file and agree with the signing key.
 * Problems are thrown as PublishError at the first one found, so the order of the checks decides
 * which message the operator sees.
 */
#include "tools/publish/launcher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "tools/publish/error.h"
#include "tools/publish/names.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/minisign.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// What the build wrote beside the launcher executable; absent when there is no such file.
struct BuildInfo {
    fs::path file;
    // Set and cleared together with settings_sha256: when this is absent the digest stays empty
    // and must not be compared.
    std::optional<std::string> settings_file;  // absent: built without private settings
    std::string settings_sha256;
    std::vector<std::string> update_bases;
    std::vector<std::string> publish_keys;
    bool packaged = true;
};

// A missing file is a normal answer (nullopt), but a file that is there and lacks a member, or has
// one of the wrong type, is an error. Callers can thus rely on every field having been read.
std::optional<BuildInfo> read_build_info(const fs::path& launcher) {
    BuildInfo info;
    info.file = launcher;
    // Appends to the whole file name, extension included: VeskLauncher.exe becomes
    // VeskLauncher.exe.buildinfo.json.
    info.file += BUILD_INFO_SUFFIX;
    std::error_code ec;
    if (!fs::exists(info.file, ec)) return std::nullopt;
    std::ifstream in(info.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<Json> doc = parse_document(bytes);
    const std::string broken = "the build-info file " + shown(info.file) +
                               " is not one that this tree's build writes; build the launcher "
                               "again";
    if (!doc || !doc->is_object()) throw PublishError(broken);
    // at() throws for a missing member and get() for a wrong type, both as Json::exception, so one
    // handler covers the whole shape of the document.
    try {
        const Json& settings = doc->at("settings");
        // The member must be there even for a build without private settings, which records it as
        // null; leaving it out counts as broken.
        if (!settings.is_null()) {
            info.settings_file = settings.at("file").get<std::string>();
            info.settings_sha256 = settings.at("sha256").get<std::string>();
        }
        info.update_bases = doc->at("update_bases").get<std::vector<std::string>>();
        info.publish_keys = doc->at("publish_keys").get<std::vector<std::string>>();
        info.packaged = doc->at("packaged").get<bool>();
    } catch (const Json::exception&) {
        throw PublishError(broken);
    }
    return info;
}

// Builds the line from up to three parts, leaving out the update bases when there are none. No
// settings, no bases and one key give "no private settings, 1 publication key". Digests are cut to
// their first 12 characters for reading; comparisons use the full text.
std::string describe(const BuildInfo& info) {
    std::string out = info.settings_file ? "settings " + shown(*info.settings_file) + " (sha256 " +
                                               info.settings_sha256.substr(0, 12) + "...)"
                                         : std::string("no private settings");
    if (!info.update_bases.empty()) {
        out += ", update bases";
        for (const std::string& base : info.update_bases)
            out += " " + base;
    }
    out += ", " + std::to_string(info.publish_keys.size()) + " publication key" +
           (info.publish_keys.size() == 1 ? "" : "s");
    return out;
}

// The launcher was built with the settings file `wanted`.
void check_settings(const std::string& exe, const BuildInfo& info, const fs::path& wanted) {
    // The comparison is by content, not by path: a settings file that was moved or renamed since
    // the build still passes, and an edited one fails.
    std::string digest;
    try {
        digest = sha256_file(wanted, [](std::int64_t) {});
    } catch (const std::exception& e) {
        throw PublishError("--launcher-settings: cannot read " + shown(wanted) + ": " + e.what());
    }
    // Made absolute because the command is to be run in the build folder, where a relative path
    // would point elsewhere.
    const std::string rebuild = "rebuild it in its build folder with -DVESK_PRIVATE_SETTINGS=" +
                                shown(fs::absolute(wanted));
    if (!info.settings_file)
        throw PublishError("the launcher " + exe +
                           " was built without private settings, so every player's start "
                           "would fail; " +
                           rebuild);
    if (info.settings_sha256 != digest)
        throw PublishError("the launcher " + exe + " was built with the settings " +
                           shown(*info.settings_file) + " (sha256 " +
                           info.settings_sha256.substr(0, 12) + "...), not with " + shown(wanted) +
                           " (sha256 " + digest.substr(0, 12) + "...); " + rebuild);
}

// The launcher, once it has replaced itself, accepts this publication: signed with one of its
// publication keys when it has them, and signed only then.
void check_keys(const std::string& exe, const BuildInfo& info,
                const std::optional<SecretKey>& sign_key) {
    // Four cases: no keys and no signature passes, keys without a signature or a signature without
    // keys is refused, and with both the signing key must be among the launcher's keys. From the
    // search on, sign_key is known to be set.
    if (info.publish_keys.empty() && sign_key)
        throw PublishError("the launcher " + exe +
                           " was built without publication keys: once the players' launchers "
                           "have replaced themselves with it, they take unsigned publications "
                           "and the signature protects nothing; add the signing key's public "
                           "line (key id " +
                           minisign::key_id_text(sign_key->id) +
                           ") to PUBLISH_KEYS in the private settings and rebuild the launcher");
    if (info.publish_keys.empty()) return;
    if (!sign_key)
        throw PublishError("the launcher " + exe +
                           " was built with publication keys: once it has replaced itself "
                           "it accepts only signed publications, this one included; sign it "
                           "with --sign SECRET_KEY_FILE");
    bool known = false;
    for (const std::string& line : info.publish_keys) {
        try {
            const minisign::PublicKey key = minisign::parse_public_key(line);
            // Both the key id and the key itself must agree, as an id alone does not prove the
            // same key. An Ed25519 secret key in minisign's form is the 32-byte seed followed by
            // the 32-byte public key, hence the comparison from byte 32.
            known = known || (key.id == sign_key->id && std::equal(key.key.begin(), key.key.end(),
                                                                   sign_key->key.begin() + 32));
        } catch (const minisign::SignatureError&) {
            // Not a key: it cannot match either.
        }
    }
    if (!known)
        throw PublishError("the launcher " + exe + " does not accept the signing key (key id " +
                           minisign::key_id_text(sign_key->id) +
                           "): its publication keys are those of its settings; sign with one "
                           "of them, or add this key's public line to PUBLISH_KEYS and "
                           "rebuild the launcher");
}

// The launcher that goes to every player: built as packaged, with the settings the operator
// names, and able to accept this very publication once it has replaced itself. Its build-info
// in one line; empty without one.
std::string check_launcher_build(const Options& options) {
    // Needs options.launcher to be set; plan_launcher calls this only on the branch where it is.
    const fs::path& launcher = *options.launcher;
    const std::optional<BuildInfo> info = read_build_info(launcher);
    // Without a build record nothing about the build can be checked. That is refused only if the
    // operator asked for a settings check; otherwise the packaged and key checks are skipped and
    // the empty text tells the caller so.
    if (!info) {
        if (options.launcher_settings)
            throw PublishError("--launcher-settings: there is no build-info file " +
                               shown(launcher.string() + BUILD_INFO_SUFFIX) +
                               " beside the launcher, so what it was built with is unknown; "
                               "build it with this tree (cmake --build ... --target "
                               "VeskLauncher)");
        return {};
    }
    const std::string exe = shown(launcher);
    if (!info->packaged)
        throw PublishError("the launcher " + exe +
                           " is a development build, which never replaces itself on the "
                           "players' machines; publish the build's launcher/VeskLauncher");
    if (options.launcher_settings) check_settings(exe, *info, *options.launcher_settings);
    check_keys(exe, *info, options.sign_key);
    return describe(*info);
}

}  // namespace

// The result's path and build stay unset without a launcher, but its name is always filled in,
// from the option, the executable or the default, in that order.
LauncherPlan plan_launcher(const Options& options) {
    LauncherPlan plan;
    plan.name = options.launcher_name;
    if (options.launcher) {
        std::error_code ec;
        if (!fs::is_regular_file(*options.launcher, ec))
            throw PublishError(
                "the launcher executable " + shown(*options.launcher) +
                (fs::exists(*options.launcher, ec) ? " is not a file" : " does not exist") +
                "; build it (cmake --build BUILD_FOLDER --target VeskLauncher) "
                "and name it with --launcher");
        const std::string file_name = options.launcher->filename().string();
        // With --launcher build/VeskLauncher.exe and no other option, the path becomes
        // launcher/VeskLauncher.exe and the name VeskLauncher.exe. A given --launcher-path changes
        // the path alone, not the name.
        const std::string path =
            options.launcher_path.empty() ? "launcher/" + file_name : options.launcher_path;
        if (plan.name.empty()) plan.name = file_name;
        try {
            (void)safe_rel(path);
        } catch (const std::exception&) {
            // safe_rel is called just for its refusal, and its own exception is replaced by one
            // that names the option to change.
            throw PublishError("the launcher path " + shown(path) +
                               " is not a relative path under the base; give --launcher-path "
                               "as e.g. launcher/VeskLauncher.exe");
        }
        if (!valid_utf8(path))
            throw PublishError("the launcher path " + shown(path) +
                               " is not valid UTF-8; give another --launcher-path");
        plan.path = path;
        plan.build = check_launcher_build(options);
    } else if (!options.launcher_path.empty()) {
        // The command line already refuses this pair in check_arguments; the test here holds for
        // callers that fill Options themselves. The settings case below is not tested there, so it
        // is found here.
        throw PublishError("a launcher path needs the launcher executable (--launcher)");
    } else if (options.launcher_settings) {
        throw PublishError("--launcher-settings needs the launcher executable (--launcher)");
    }
    if (plan.name.empty()) plan.name = DEFAULT_LAUNCHER_NAME;
    return plan;
}

}  // namespace vesk::publish
