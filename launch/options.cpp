/*
 * Turns the command line into Options, or into an outcome with a finished message. parse_options
 * walks the arguments once, looks each name up in one table and hands it to take_flag or
 * take_value, which fill the shared result or end the parse. Unknown arguments and forbidden
 * combinations are judged after the walk, so the order of options doesn't matter to them. The walk
 * also notes where each --client-dir value stood, which with_client_dir later needs to rewrite the
 * same argument list.
 */
#include "launch/options.h"

#include <cstdint>
#include <optional>

namespace vesk {

namespace {

struct OptionInfo {
    const char* name;
    const char* metavar;  // nullptr for flags
    const char* help;     // nullptr: not listed in the help
};

// The metavar decides how an option is parsed: with one it goes to take_value, without to
// take_flag. A new entry also needs its own branch there, or it is accepted and has no effect;
// usage() is written by hand and needs it too.
constexpr OptionInfo kOptions[] = {
    {"--help", nullptr, "이 도움말을 보이고 끝낸다"},
    {"--client-dir", "CLIENT_DIR", "게임 폴더(기본: 런처가 있는 폴더)"},
    {"--base", "BASE", "업데이트 주소(여러 번 줄 수 있음, 기본: 비공개 설정)"},
    {"--no-update", nullptr, "업데이트 없이 바로 실행(개발용)"},
    {"--no-launch", nullptr, "업데이트만 하고 게임은 켜지 않는다"},
    {"--repair", nullptr, "모든 파일을 검사하고 다른 파일을 다시 받는다"},
    {"--headless", nullptr, "창 없이(시험용)"},
    {"--uninstall", nullptr, "런처가 받은 파일을 지운다(게임 설정과 저장 파일은 남긴다)"},
    {"--all", nullptr, "--uninstall 과 함께: 게임 설정과 저장 파일도 지운다"},
    {"--max-rate", "RATE", "받는 속도 제한(초당 바이트, K/M/G = 천/백만/십억, 예: 5M)"},
    {"--self-updated", nullptr, nullptr},
};

std::string usage() {
    return std::string("usage: ") + PROGRAM_NAME +
           " [-h] [--client-dir CLIENT_DIR] [--base BASE] [--no-update] [--no-launch]"
           " [--repair] [--headless] [--uninstall [--all]] [--max-rate RATE]\n";
}

std::string help() {
    std::string text = usage() + "\nVesk 런처\n\noptions:\n";
    for (const auto& o : kOptions) {
        if (!o.help) continue;
        std::string left = std::string("  ") + (std::string(o.name) == "--help" ? "-h, " : "") +
                           o.name + (o.metavar ? std::string(" ") + o.metavar : "");
        // Help texts start at column 24 with at least two spaces before them. "  --base BASE" has
        // 13 characters and gets 11 spaces; "  --client-dir CLIENT_DIR" has 25, so its help goes
        // on a line of its own.
        if (left.size() <= 22)
            text += left + std::string(24 - left.size(), ' ') + o.help + "\n";
        else
            text += left + "\n" + std::string(24, ' ') + o.help + "\n";
    }
    return text;
}

std::string rejected(const std::string& error) {
    return usage() + PROGRAM_NAME + ": error: " + error + "\n";
}

// A lone "-" and an empty string are not options, so both can be the value of the option before
// them.
bool looks_like_option(const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-';
}

// Ends the parse with `outcome` and its message.
void end_with(ParsedCommandLine& result, ParsedCommandLine::Outcome outcome, std::string message) {
    result.outcome = outcome;
    result.message = std::move(message);
}

// The option that `name` names, or abbreviates as the only one; nullptr when none does, and
// then `ambiguous` tells the options it abbreviates when they are several.
const OptionInfo* find_option(const std::string& name, std::string& ambiguous) {
    std::vector<const OptionInfo*> candidates;
    for (const auto& cand : kOptions) {
        // An exact name wins at once, whatever candidates were gathered before it. Otherwise
        // "--rep" finds --repair, while "--no" fits both --no-update and --no-launch and is
        // ambiguous. Options not listed in the help can be abbreviated too.
        if (name == cand.name) return &cand;
        if (std::string(cand.name).rfind(name, 0) == 0) candidates.push_back(&cand);
    }
    if (candidates.size() > 1) {
        for (const auto* c : candidates)
            ambiguous += std::string(ambiguous.empty() ? "" : ", ") + c->name;
        return nullptr;
    }
    return candidates.empty() ? nullptr : candidates.front();
}

// A flag (an option without a value); false when the parse ends with it.
bool take_flag(const OptionInfo& option, const std::optional<std::string>& inline_value,
               ParsedCommandLine& result) {
    const std::string full = option.name;
    // Tests for the presence of a value, not its content: "--repair=" is rejected just as
    // "--repair=1" is.
    if (inline_value) {
        end_with(
            result, ParsedCommandLine::Outcome::rejected,
            rejected("argument " + full + ": ignored explicit argument '" + *inline_value + "'"));
        return false;
    }
    if (full == "--help") {
        end_with(result, ParsedCommandLine::Outcome::help, help());
        return false;
    }
    Options& o = result.options;
    if (full == "--no-update") o.no_update = true;
    if (full == "--no-launch") o.no_launch = true;
    if (full == "--repair") o.repair = true;
    if (full == "--headless") o.headless = true;
    if (full == "--self-updated") o.self_updated = true;
    if (full == "--uninstall") o.uninstall = true;
    if (full == "--all") o.all = true;
    return true;
}

// An option with a value, joined to it or in the next argument (args[i], which `i` then
// passes); false when the parse ends with it.
bool take_value(const OptionInfo& option, const std::optional<std::string>& inline_value,
                const std::vector<std::string>& args, std::size_t& i, ParsedCommandLine& result) {
    const std::string full = option.name;
    std::string value;
    if (inline_value) {
        value = *inline_value;
        // Here `i` is the argument that holds both name and value; in the branch below it has
        // already moved on to the value's own argument. The flag tells with_client_dir which of
        // the two it will find.
        if (full == "--client-dir") result.client_dir_values.emplace_back(i, true);
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        value = args[++i];
        if (full == "--client-dir") result.client_dir_values.emplace_back(i, false);
    } else {
        end_with(result, ParsedCommandLine::Outcome::rejected,
                 rejected("argument " + full + ": expected one argument"));
        return false;
    }
    // A repeated --client-dir or --max-rate keeps the last value, while each --base is added to
    // the list in the order given.
    if (full == "--client-dir") result.options.client_dir = value;
    if (full == "--base") result.options.base.push_back(value);
    if (full == "--max-rate") {
        const std::optional<std::int64_t> rate = parse_rate(value);
        if (!rate) {
            end_with(result, ParsedCommandLine::Outcome::rejected,
                     rejected("argument --max-rate: invalid rate: '" + value + "'"));
            return false;
        }
        result.options.max_rate = *rate;
    }
    return true;
}

}  // namespace

// Takes digits with at most one unit letter: "5M" gives 5 * 1,000,000 = 5,000,000. A sign, a
// space, a decimal point or a second letter gives nullopt, and so does zero.
std::optional<std::int64_t> parse_rate(std::string_view text) {
    std::int64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k':
            case 'K':
                unit = 1'000;
                break;
            case 'm':
            case 'M':
                unit = 1'000'000;
                break;
            case 'g':
            case 'G':
                unit = 1'000'000'000;
                break;
        }
        if (unit != 1) text.remove_suffix(1);
    }
    // A bare "K" is empty by now. Eighteen digits stay below INT64_MAX, so the sum in the loop
    // can't overflow; leading zeros count towards the limit.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Dividing first keeps the product from overflowing: with G the largest number let through is
    // 9223372036.
    if (n == 0 || n > INT64_MAX / unit) return std::nullopt;
    return n * unit;
}

ParsedCommandLine parse_options(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    std::vector<std::string> unrecognized;
    bool only_positionals = false;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // No positional arguments are accepted, so whatever follows "--" ends up in the error; a
        // "--" with nothing after it is harmless.
        if (only_positionals || !looks_like_option(arg)) {
            unrecognized.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        if (arg == "-h") {
            end_with(result, ParsedCommandLine::Outcome::help, help());
            return result;
        }
        if (arg.rfind("--", 0) != 0) {
            unrecognized.push_back(arg);
            continue;
        }

        // Splits at the first '=', so a value may contain more of them, as in an address with a
        // query. Without '=', `eq` is npos and substr takes the whole argument.
        const auto eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = arg.substr(eq + 1);

        std::string ambiguous;
        const OptionInfo* option = find_option(name, ambiguous);
        if (!ambiguous.empty()) {
            end_with(result, ParsedCommandLine::Outcome::rejected,
                     rejected("ambiguous option: " + name + " could match " + ambiguous));
            return result;
        }
        if (!option) {
            unrecognized.push_back(arg);
            continue;
        }
        // take_value may advance `i` past the value it used, so the loop doesn't see that value as
        // an argument of its own.
        const bool go_on = option->metavar ? take_value(*option, inline_value, args, i, result)
                                           : take_flag(*option, inline_value, result);
        if (!go_on) return result;
    }

    // Reached only when nothing ended the parse earlier: a help request or a bad value is answered
    // before unknown arguments are. The first failing check supplies the message, so --repair with
    // both --no-update and --uninstall names --no-update.
    if (!unrecognized.empty()) {
        std::string list;
        for (const auto& u : unrecognized)
            list += (list.empty() ? "" : " ") + u;
        end_with(result, ParsedCommandLine::Outcome::rejected,
                 rejected("unrecognized arguments: " + list));
    } else if (result.options.all && !result.options.uninstall) {
        end_with(result, ParsedCommandLine::Outcome::rejected,
                 rejected("argument --all: only allowed with --uninstall"));
    } else if (result.options.repair && (result.options.no_update || result.options.uninstall)) {
        end_with(result, ParsedCommandLine::Outcome::rejected,
                 rejected(std::string("argument --repair: not allowed with argument ") +
                          (result.options.no_update ? "--no-update" : "--uninstall")));
    }
    return result;
}

// `args` must be the very list that `parsed` came from, since the noted positions are used
// unchecked. Each value is replaced in place, so the later positions stay valid.
std::vector<std::string> with_client_dir(const std::vector<std::string>& args,
                                         const ParsedCommandLine& parsed,
                                         const std::string& client_dir) {
    std::vector<std::string> out = args;
    for (const auto& [index, joined] : parsed.client_dir_values) {
        // Keeps the name as it was typed, abbreviated or not: "--client=a" becomes "--client=" and
        // the new folder.
        if (joined)
            out[index] = out[index].substr(0, out[index].find('=') + 1) + client_dir;
        else
            out[index] = client_dir;
    }
    return out;
}

}  // namespace vesk
