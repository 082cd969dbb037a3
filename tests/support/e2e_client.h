// The end-to-end tests of a launcher program (the Linux one, or VeskLauncher.exe under Wine)
// against nginx: a source client folder published with vesk-publish, the player's client folder
// the launcher updates, and the scenario both systems go through. Each system's fixture says how
// its launcher is run and what more it checks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/nginx.h"
#include "tests/support/process.h"

namespace vesk::testing {

class E2eClientTest : public ::testing::Test {
  protected:
    E2eClientTest(const std::string& root_prefix, const std::string& client_name)
        : root(root_prefix), client(root / client_name) {}

    // The client folder, and the source folder with the files every system publishes: nested
    // folders, a Korean name with a space, an empty file. dorvan.exe is the system's to add.
    void SetUp() override;

    // The launcher in console mode with `--base base`, the client folder and `args`.
    virtual ProcessResult run_launcher(const std::string& base, std::vector<std::string> args) = 0;

    TempDir root;
    std::filesystem::path src = root / "source client";
    std::filesystem::path client;
    std::filesystem::path record = root / "game.json";
    // What every publication of the test is published with, besides the folders and `extra`.
    std::vector<std::string> publish_options;
    int publications = 0;

    // Publishes the source folder as `version`; returns the publication folder.
    std::filesystem::path publish(const std::string& version, std::vector<std::string> extra = {});
    void expect_client_matches_source();
    // The paths of the requests, without their queries.
    static std::vector<std::string> targets(const std::vector<AccessLogLine>& lines);

    // What a system checks beyond the shared scenario, each at its step.
    struct UpdateChecks {
        // After the install, with the launcher's result and the record of the game it started.
        std::function<void(const ProcessResult&, const nlohmann::json& game)> after_the_install;
        // Once one source file changed for the next version, before it is published.
        std::function<void()> before_the_update;
        std::function<void()> after_the_update;
    };
    // A fresh install that starts the game, the next start's quick path (one small request),
    // then a new version in which only the changed file travels.
    void install_quick_path_and_partial_update(const UpdateChecks& checks);

    // An install, then one file changed in place with its size and modification time put back:
    // an ordinary start keeps to the quick path; a --repair start finds the file, says so and
    // fetches it alone.
    void repair_finds_a_file_damaged_in_place();
};

}  // namespace vesk::testing
