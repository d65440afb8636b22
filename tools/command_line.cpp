/* Option parsing for zkcam's subcommands. */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zktools {

std::optional<std::string> Args::Value(const std::string &name) const
{
    auto it = values.find(name);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

namespace {

const OptionDef *FindLong(const std::vector<OptionDef> &defs, const std::string &name)
{
    for (const auto &s : defs)
        if (name == s.name)
            return &s;
    return nullptr;
}

const OptionDef *FindShort(const std::vector<OptionDef> &defs, char letter)
{
    for (const auto &s : defs)
        if (s.letter != 0 && s.letter == letter)
            return &s;
    return nullptr;
}

} // namespace

std::optional<std::string> ParseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
                                     Args &args)
{
    bool options_done = false;
    for (int i = first; i < argc; i++) {
        const std::string a = argv[i];
        // "-" alone is an operand or a value: standard output.
        if (options_done || a.size() < 2 || a[0] != '-') {
            args.operands.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        const OptionDef *def = nullptr;
        std::string shown;
        std::optional<std::string> inline_value;
        if (a[1] == '-') {
            auto eq = a.find('=');
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos)
                inline_value = a.substr(eq + 1);
            def = FindLong(defs, name);
            shown = "--" + name;
        } else {
            def = FindShort(defs, a[1]);
            shown = a.substr(0, 2);
            if (a.size() > 2)
                inline_value = a.substr(2);
        }
        if (def == nullptr) {
            // A negative number is no option: let the operand's own check name it.
            if (a[1] >= '0' && a[1] <= '9') {
                args.operands.push_back(a);
                continue;
            }
            return "unknown option '" + shown + "'";
        }
        if (!def->takes_value) {
            if (inline_value)
                return shown + " takes no value";
            args.flags[def->name] = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc)
                return shown + " needs a value";
            inline_value = argv[++i];
        }
        args.values[def->name] = *inline_value;
    }
    return std::nullopt;
}

std::optional<long> ParseNumber(const std::string &text, long lo, long hi)
{
    if (text.empty() || text[0] == ' ' || text[0] == '+')
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

std::optional<double> ParseSeconds(const std::string &text, double hi)
{
    if (text.empty() || !(text[0] == '.' || (text[0] >= '0' && text[0] <= '9')))
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > hi)
        return std::nullopt;
    return v;
}

} // namespace zktools
