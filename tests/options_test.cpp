/*
 * Checks how a command line becomes launcher options. The tests hand argument lists to
 * parse_options, look at the outcome (run, help or rejected) and then at what belongs to it:
 * option fields after run, the message after help or a rejection. Rate syntax is also tried
 * directly on parse_rate. with_client_dir comes last and takes the original arguments together
 * with their parse result, so it needs a parse that ended in run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "launch/options.h"

namespace vesk {
namespace {

using Outcome = ParsedCommandLine::Outcome;

ParsedCommandLine parse(std::vector<std::string> args) {
    return parse_options(args);
}

TEST(Options, DefaultsWhenNothingIsGiven) {
    const auto r = parse({});
    ASSERT_EQ(r.outcome, Outcome::run);
    EXPECT_EQ(r.options.client_dir, "");
    EXPECT_TRUE(r.options.base.empty());
    EXPECT_FALSE(r.options.no_update || r.options.no_launch || r.options.headless ||
                 r.options.self_updated);
}

TEST(Options, ValuesJoinedOrSeparateAndAbbreviated) {
    // An option may be shortened to a beginning that fits no other option. A bare --no fits two
    // and is rejected further down, so --no-u and --no-l are the shortest forms that tell them
    // apart.
    const auto r = parse({"--client-dir", "/a", "--cl=/b", "--base", "http://x/", "--ba=http://y",
                          "--no-u", "--no-l", "--head", "--self"});
    ASSERT_EQ(r.outcome, Outcome::run) << r.message;
    EXPECT_EQ(r.options.client_dir, "/b");  // the last value wins
    // Unlike --client-dir, a repeated --base adds to a list, in the order given.
    EXPECT_EQ(r.options.base, (std::vector<std::string>{"http://x/", "http://y"}));
    EXPECT_TRUE(r.options.no_update);
    EXPECT_TRUE(r.options.no_launch);
    EXPECT_TRUE(r.options.headless);
    EXPECT_TRUE(r.options.self_updated);
}

TEST(Options, RepairIsAFlagOfItsOwn) {
    // Without the flag repair stays false, so the true expected below comes from the flag itself.
    EXPECT_FALSE(parse({"--headless"}).options.repair);
    for (const char* flag : {"--repair", "--rep"}) {
        const auto r = parse({"--headless", flag, "--no-launch"});
        ASSERT_EQ(r.outcome, Outcome::run) << r.message;
        EXPECT_TRUE(r.options.repair) << flag;
        EXPECT_TRUE(r.options.no_launch);
    }
    const auto help = parse({"--help"});
    EXPECT_NE(help.message.find("--repair"), std::string::npos) << help.message;
    EXPECT_NE(help.message.find("모든 파일을 검사하고 다른 파일을 다시 받는다"), std::string::npos);
}

TEST(Options, EmptyValueIsKept) {
    // An equals sign with nothing after it gives an empty value, not a missing one. The default is
    // empty too, so the outcome is what tells the two apart.
    const auto r = parse({"--client-dir="});
    ASSERT_EQ(r.outcome, Outcome::run);
    EXPECT_EQ(r.options.client_dir, "");
}

TEST(Options, HelpListsTheOptionsButNotTheHiddenOne) {
    for (const char* flag : {"-h", "--help", "--hel"}) {
        // The unknown --bogus would be rejected on its own; here the help request before it wins.
        const auto r = parse({"--headless", flag, "--bogus"});
        ASSERT_EQ(r.outcome, Outcome::help) << flag;
        EXPECT_NE(r.message.find("Vesk 런처"), std::string::npos);
        for (const char* text :
             {"게임 폴더(기본: 런처가 있는 폴더)",
              "업데이트 주소(여러 번 줄 수 있음, 기본: 비공개 설정)",
              "업데이트 없이 바로 실행(개발용)", "업데이트만 하고 게임은 켜지 않는다",
              "창 없이(시험용)", "--client-dir", "--base", "--no-update", "--no-launch",
              "--headless"})
            EXPECT_NE(r.message.find(text), std::string::npos) << text;
        EXPECT_EQ(r.message.find("self-updated"), std::string::npos);
    }
}

TEST(Options, RejectedCommandLines) {
    // A separate "-5M" looks like an option, so --max-rate counts as having no value; joined with
    // "=" it reaches the rate check and fails there. After "--" even --headless is a plain
    // argument. Errors name the full option although --rep was typed.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"positional"}, "unrecognized arguments: positional"},
        {{"-x"}, "unrecognized arguments: -x"},
        {{"--", "--headless"}, "unrecognized arguments: --headless"},
        {{"--no"}, "ambiguous option: --no could match --no-update, --no-launch"},
        {{"--base"}, "argument --base: expected one argument"},
        {{"--client-dir", "--headless"}, "argument --client-dir: expected one argument"},
        {{"--headless=yes"}, "argument --headless: ignored explicit argument 'yes'"},
        {{"--repair", "--no-update"}, "argument --repair: not allowed with argument --no-update"},
        {{"--uninstall", "--rep"}, "argument --repair: not allowed with argument --uninstall"},
        {{"--repair=yes"}, "argument --repair: ignored explicit argument 'yes'"},
        {{"--max-rate", "5X"}, "argument --max-rate: invalid rate: '5X'"},
        {{"--max-rate", "0"}, "argument --max-rate: invalid rate: '0'"},
        {{"--max-rate=-5M"}, "argument --max-rate: invalid rate: '-5M'"},
        {{"--max-rate", "-5M"}, "argument --max-rate: expected one argument"},
        {{"--max-rate"}, "argument --max-rate: expected one argument"},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.args);
        EXPECT_EQ(r.outcome, Outcome::rejected) << c.error;
        // Searching backwards from position 0 can match only at the start, so 0 means the message
        // begins with the usage text.
        EXPECT_EQ(r.message.rfind("usage: VeskLauncher", 0), 0u) << r.message;
        EXPECT_NE(r.message.find(std::string("VeskLauncher: error: ") + c.error), std::string::npos)
            << r.message;
    }
}

TEST(Options, MaxRateTakesBytesPerSecondWithDecimalSuffixes) {
    const auto r = parse({"--max-rate", "5M"});
    ASSERT_EQ(r.outcome, Outcome::run) << r.message;
    EXPECT_EQ(r.options.max_rate, 5'000'000);
    EXPECT_EQ(parse({"--max=700k"}).options.max_rate, 700'000);
    // 0 means no limit was given; an explicit 0 is rejected, so the two cannot be confused.
    EXPECT_EQ(parse({}).options.max_rate, 0);  // not given
}

TEST(Options, RatesGoodAndBad) {
    // The largest signed 64-bit number is about 9.22e18: 9000000000G is 9e18 and fits,
    // 10000000000G is 1e19 and does not. Suffixes are powers of 1000, one letter at most, with no
    // sign, fraction or blank.
    const struct {
        const char* text;
        std::optional<std::int64_t> rate;
    } cases[] = {
        {"1", 1},
        {"2000000", 2'000'000},
        {"64K", 64'000},
        {"64k", 64'000},
        {"2M", 2'000'000},
        {"5m", 5'000'000},
        {"1G", 1'000'000'000},
        {"9000000000G", 9'000'000'000'000'000'000},
        {"10000000000G", std::nullopt},  // beyond 64 bits
        {"999999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"0K", std::nullopt},
        {"", std::nullopt},
        {"K", std::nullopt},
        {"5X", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1.5M", std::nullopt},
        {"5 M", std::nullopt},
        {"5MB", std::nullopt},
        {"5KM", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_rate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

TEST(Options, SuccessorGetsTheClientFolderInAbsoluteForm) {
    const std::vector<std::string> args{"--cl",   "rel", "--headless", "--client-dir=x/y",
                                        "--base", "b"};
    const auto parsed = parse_options(args);
    ASSERT_EQ(parsed.outcome, ParsedCommandLine::Outcome::run);
    // Both occurrences are replaced, each in the form it was written in: the separate value after
    // --cl and the one joined by "=".
    EXPECT_EQ(with_client_dir(args, parsed, "/abs/client"),
              (std::vector<std::string>{"--cl", "/abs/client", "--headless",
                                        "--client-dir=/abs/client", "--base", "b"}));
    const std::vector<std::string> none{"--headless"};
    // Without the option nothing is added.
    EXPECT_EQ(with_client_dir(none, parse_options(none), "/abs"), none);
}

}  // namespace
}  // namespace vesk
