// The README's release recipe, run as it stands: the launchers built with settings of their own
// (a file outside the tree, as the operators' real settings are), a client folder published with
// the Windows launcher and signed, uploaded by tools/upload.sh to two update bases that rclone
// serves on loopback, and checked by installing from them; the launcher and the installer signed
// with a test certificate, the installer uploaded to its download location. Then the next
// release, one that repeats the live version, and one without a certificate.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/sha256.h"
#include "tests/support/authenticode.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/rclone.h"
#include "update/json.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const fs::path kSource = VESK_SOURCE_DIR;
// Kept from run to run: the recipe's build folders make later runs quick.
const fs::path kWork = fs::path(VESK_BUILD_DIR) / "release-recipe";
const fs::path kTree = kWork / "tree";
const fs::path kWindowsBuild = VESK_WINDOWS_BUILD_DIR;
const std::string kLaunchKey = "Recipe0123456789abcdefghijKLMNOP";

// The README's fenced blocks: the values block and the commands block after the marker.
struct Recipe {
    std::set<std::string> value_names;
    std::string commands;
};

Recipe read_recipe() {
    std::ifstream in(kSource / "README.md");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    Recipe recipe;
    std::size_t marker = 0;
    while (marker < lines.size() && !lines[marker].starts_with("<!-- release recipe"))
        ++marker;
    if (marker + 1 >= lines.size() || lines[marker + 1] != "```sh") return recipe;
    for (std::size_t i = marker + 2; i < lines.size() && lines[i] != "```"; ++i)
        recipe.commands += lines[i] + "\n";
    // The values block: the last fenced block before the marker, one name=value a line.
    std::size_t end = marker;
    while (end > 0 && lines[end] != "```")
        --end;
    std::size_t begin = end;
    while (begin > 0 && lines[begin - 1] != "```sh")
        --begin;
    for (std::size_t i = begin; i < end; ++i)
        if (const std::size_t eq = lines[i].find('='); eq != std::string::npos)
            recipe.value_names.insert(lines[i].substr(0, eq));
    return recipe;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Every file below `dir`, by relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files[e.path().lexically_relative(dir).generic_string()] = read_text(e.path());
    return files;
}

bool is_document(const std::string& name) {
    return name == "version.json" || name == "version.json.minisig" || name == "manifest.json" ||
           name == "manifest.json.gz" || name == "manifest.json.minisig";
}

// A checkout of this tree for the recipe: the sources linked in, its own build/ and
// build-windows/, so that the operators' folders of this tree are never touched.
void make_checkout() {
    fs::create_directories(kTree);
    for (const auto& e : fs::directory_iterator(kTree))
        if (fs::is_symlink(e.symlink_status())) fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(kSource)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("build") || name.starts_with(".")) continue;
        fs::create_symlink(e.path(), kTree / name);
    }
    // libsodium and libzstd for Windows are cross-built from Debian's sources once per build
    // folder; the tests' Windows folder holds those same builds, and the recipe's folder takes a
    // copy rather than making them a second time.
    for (const auto& [package, library] :
         {std::pair{"libsodium", "libsodium.a"}, std::pair{"libzstd", "libzstd.a"}}) {
        const fs::path dep = fs::path("deps") / package;
        if (!fs::exists(kTree / "build-windows" / dep / "lib" / library) &&
            fs::exists(kWindowsBuild / dep / "lib" / library)) {
            fs::create_directories(kTree / "build-windows/deps");
            fs::copy(kWindowsBuild / dep, kTree / "build-windows" / dep,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
    }
}

struct ReleaseRecipe : ::testing::Test {
    TempDir root{"vesk release "};
    testing::RcloneWebdav server{root / "served"};
    testing::Nginx proxy{testing::ProxyTo{server.port()}};
    fs::path settings = kWork / "secure/vesk_launcher_private.json";
    fs::path client = root / "client";
    fs::path check = root / "player check";
    Recipe recipe = read_recipe();
    testing::TestPki pki;

    void SetUp() override {
        make_checkout();
        Json values = Json::object();
        values["LAUNCH_KEY"] = kLaunchKey;
        values["UPDATE_BASES"] = {proxy.base() + "/base-a", proxy.base() + "/base-b"};
        const std::string pub = read_text(kSource / "tests/data/publish_a.pub");
        values["PUBLISH_KEYS"] = {pub.substr(pub.find('\n') + 1, 56)};
        write_text(settings, values.dump(2));
        testing::write_rclone_webdav_config(root / "rclone.conf", "patch", proxy.base());

        fs::create_directories(client);
        fs::copy_file(VESK_FAKE_GAME_EXE, client / "dorvan.exe");
        write_text(client / "data/한글 파일.dat", std::string(200'000, 'k'));
        write_text(client / "cache/world.cache", "the game rewrites this");
    }

    // With `with_certificate` false, the certificate is left empty, as an operator without one
    // does.
    ProcessResult release(const std::string& version, const std::string& live,
                          bool with_certificate = true) {
        const std::map<std::string, std::string> values{
            {"settings", shell_quoted(settings.string())},
            {"client", shell_quoted(client.string())},
            {"version", shell_quoted(version)},
            {"out", shell_quoted((root / ("publication " + version)).string())},
            {"live", shell_quoted(live)},
            {"key", shell_quoted((kSource / "tests/data/publish_a.key").string())},
            {"remotes", "(patch:base-a patch:base-b)"},
            {"missing", "('cache/*')"},
            {"check", shell_quoted(check.string())},
            {"downloads", "patch:downloads"},
            {"certificate", with_certificate ? shell_quoted(pki.p12.string()) : "''"},
            {"certificate_password", with_certificate ? shell_quoted(pki.password.string()) : "''"},
            // No timestamp authority on loopback: osslsigncode's own offline one, below.
            {"timestamp", "''"},
        };
        std::set<std::string> names;
        std::string script = "set -euo pipefail\n";
        for (const auto& [name, value] : values) {
            names.insert(name);
            script += name + "=" + value + "\n";
        }
        EXPECT_EQ(recipe.value_names, names) << "the README's values block and this test differ";
        script += recipe.commands;
        const fs::path file = root / ("release " + version + ".sh");
        write_text(file, script);
        testing::ProcessOptions options;
        options.cwd = kTree;
        options.env["RCLONE_CONFIG"] = (root / "rclone.conf").string();
        options.env["VESK_SIGN_PKCS12"] = std::nullopt;  // only what the recipe exports
        options.env["VESK_SIGN_PKCS11_MODULE"] = std::nullopt;
        if (with_certificate) {
            options.env["VESK_SIGN_TSA_CERTS"] = pki.tsa_chain.string();
            options.env["VESK_SIGN_TSA_KEY"] = pki.tsa_key.string();
        }
        options.timeout = std::chrono::minutes(40);
        return testing::run_process({"/bin/bash", file.string()}, options);
    }

    // The uploads to the update bases (the installer's download location is not one).
    std::vector<testing::AccessLogLine> puts() const {
        std::vector<testing::AccessLogLine> out;
        for (auto& line : proxy.access_log_lines())
            if (line.method == "PUT" && line.target.starts_with("/base-")) out.push_back(line);
        return out;
    }
};

TEST_F(ReleaseRecipe, FromAClientFolderToWhatPlayersReceive) {
    ASSERT_FALSE(recipe.commands.empty()) << "no release recipe block in README.md";

    const ProcessResult first = release("2024.1", "");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    const fs::path pub = root / "publication 2024.1";

    // The launchers were built with these settings, and say so beside themselves.
    const std::string settings_bytes = read_text(settings);
    for (const fs::path& exe :
         {kTree / "build/launcher/VeskLauncher", kTree / "build/launcher/vesk-launcher-dev",
          kTree / "build-windows/launcher/VeskLauncher.exe"}) {
        SCOPED_TRACE(exe.string());
        const std::string text = read_text(exe.string() + ".buildinfo.json");
        const Json info = Json::parse(text);
        EXPECT_EQ(info["settings"]["file"], settings.string());
        EXPECT_EQ(info["settings"]["sha256"], platform::sha256_hex(settings_bytes));
        EXPECT_EQ(info["update_bases"].size(), 2u);
        EXPECT_EQ(info["publish_keys"].size(), 1u);
        EXPECT_EQ(text.find(kLaunchKey.substr(0, 16)), std::string::npos);
    }
    // The players' launcher is the Windows build, and it is in the publication.
    EXPECT_EQ(read_text(pub / "launcher/VeskLauncher.exe"),
              read_text(kTree / "build-windows/launcher/VeskLauncher.exe"));
    EXPECT_TRUE(fs::exists(pub / "version.json.minisig"));

    // The published launcher is the signed file: its record names the signed bytes, so that a
    // launcher that replaces itself stays signed.
    const fs::path exe = kTree / "build-windows/launcher/VeskLauncher.exe";
    const ProcessResult launcher_check = pki.verify(pub / "launcher/VeskLauncher.exe");
    EXPECT_TRUE(testing::verified(launcher_check)) << launcher_check.out << launcher_check.err;
    const Json version = Json::parse(read_text(pub / "version.json"));
    const std::string signed_bytes = read_text(exe);
    EXPECT_EQ(version["launcher"]["s"], signed_bytes.size());
    EXPECT_EQ(version["launcher"]["h"], platform::sha256_hex(signed_bytes));
    EXPECT_NE(first.out.find("VeskLauncher.exe signed"), std::string::npos) << first.out;

    // The installer, signed with its uninstaller, carries that launcher and went to its own
    // download location once the publication was live.
    const fs::path setup = kTree / "build-windows/installer/VeskSetup.exe";
    const ProcessResult setup_check = pki.verify(setup);
    EXPECT_TRUE(testing::verified(setup_check)) << setup_check.out << setup_check.err;
    EXPECT_EQ(first.out.find("NOT signed"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("its uninstaller (VeskUninstall.exe) signed"), std::string::npos)
        << first.out;
    EXPECT_TRUE(read_text(server.storage() / "downloads/VeskSetup.exe") == read_text(setup));
    std::vector<std::string> order;
    for (const auto& line : proxy.access_log_lines())
        if (line.method == "PUT") order.push_back(line.target);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.back(), "/downloads/VeskSetup.exe");

    // Both bases hold the publication; content went up first, version.json last, the documents
    // marked for caches to ask again.
    EXPECT_EQ(files_below(server.storage() / "base-a"), files_below(pub));
    EXPECT_EQ(files_below(server.storage() / "base-b"), files_below(pub));
    const auto sent = puts();
    ASSERT_FALSE(sent.empty());
    bool documents_begun = false;
    for (const auto& line : sent) {
        const std::string name = line.target.substr(line.target.find('/', 1) + 1);
        EXPECT_EQ(line.cache_control, is_document(name) ? "no-cache" : "") << line.raw;
        if (is_document(name)) documents_begun = true;
        EXPECT_FALSE(documents_begun && !is_document(name))
            << "content after documents: " << line.raw;
    }
    EXPECT_EQ(sent.back().target, "/base-b/version.json");

    // The check installed what players receive, from the bases the settings name.
    for (const auto& [rel, bytes] : files_below(client))
        EXPECT_EQ(read_text(check / rel), bytes) << rel;

    // The next release: a file changed, the live publication named.
    write_text(client / "data/한글 파일.dat", std::string(200'001, 'n'));
    const ProcessResult second = release("2024.2", proxy.base() + "/base-a");
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_EQ(read_text(check / "data/한글 파일.dat"), std::string(200'001, 'n'));
    EXPECT_EQ(puts().back().target, "/base-b/version.json");

    // The same version again: refused before anything is written or uploaded.
    const std::size_t uploads = puts().size();
    const ProcessResult again = release("2024.2", proxy.base() + "/base-a");
    EXPECT_NE(again.exit_code, 0);
    EXPECT_NE(again.err.find("\"2024.2\" is the version of the publication now live"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(puts().size(), uploads);

    // Without a certificate the recipe runs all the same, and says what it left unsigned.
    write_text(client / "data/한글 파일.dat", std::string(200'002, 'u'));
    const ProcessResult plain = release("2024.3", proxy.base() + "/base-a", false);
    ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
    EXPECT_NE(plain.out.find("sign-windows.sh: build-windows/launcher/VeskLauncher.exe "),
              std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("VeskSetup.exe is NOT signed"), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("its uninstaller (VeskUninstall.exe) is NOT signed"),
              std::string::npos)
        << plain.out;
    EXPECT_FALSE(testing::verified(pki.verify(setup)));
    EXPECT_TRUE(read_text(server.storage() / "downloads/VeskSetup.exe") == read_text(setup));
    EXPECT_EQ(read_text(check / "data/한글 파일.dat"), std::string(200'002, 'u'));
}

}  // namespace
}  // namespace vesk
