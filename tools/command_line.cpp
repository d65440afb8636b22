/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Option parsing for zkcam's subcommands. */
#include "command_line.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zktools {

// Turns argv into checked, typed values that a command looks up by option name. A command
// describes its options as a table of OptionDef entries; ParseArgs walks the arguments once, finds
// each definition and hands any value to Store. Store files values under the long name, whichever
// form was typed. The lookups return nullopt for an option that was not given, so defaults stay
// with the caller.
std::optional<std::string> Args::Value(const std::string &name) const
{
    auto it = values.find(name);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

std::optional<long> Args::Number(const std::string &name) const
{
    auto it = numbers.find(name);
    if (it == numbers.end())
        return std::nullopt;
    return it->second;
}

std::optional<double> Args::Seconds(const std::string &name) const
{
    auto it = seconds.find(name);
    if (it == seconds.end())
        return std::nullopt;
    return it->second;
}

OptionDef FlagOption(const char *name, char letter)
{
    return OptionDef{name, letter, OptionType::Flag};
}

// With a null check any text is accepted; otherwise Store calls it and takes a non-empty result as
// the whole refusal message.
OptionDef TextOption(const char *name, char letter, std::string (*check)(const std::string &))
{
    OptionDef d{name, letter, OptionType::Text};
    d.check = check;
    return d;
}

OptionDef IntegerOption(const char *name, char letter, long lo, long hi, const char *what)
{
    OptionDef d{name, letter, OptionType::Integer, lo, hi};
    d.what = what;
    return d;
}

// The limit shares the long field hi with Integer options, so give it in whole seconds. The letter
// 0 leaves the option without a short form.
OptionDef SecondsOption(const char *name, double hi)
{
    OptionDef d{name, 0, OptionType::Seconds, 0, static_cast<long>(hi)};
    d.what = "seconds";
    return d;
}

namespace {

/* Checks one value against its definition and stores it; the reason when it is no good. */
std::optional<std::string> Store(const OptionDef &def, const std::string &shown, const std::string &text, Args &args)
{
    // An accepted value breaks out to reach the text copy below the switch; a refused one returns
    // before anything is stored.
    switch (def.type) {
    case OptionType::Integer:
        if (auto n = ParseNumber(text, def.lo, def.hi)) {
            args.numbers[def.name] = *n;
            break;
        }
        return shown + " takes " + def.what + " from " + std::to_string(def.lo) + " to " + std::to_string(def.hi) +
            ", not '" + text + "'";
    case OptionType::Seconds:
        if (auto v = ParseSeconds(text, static_cast<double>(def.hi))) {
            args.seconds[def.name] = *v;
            break;
        }
        return shown + " takes seconds from 0 to " + std::to_string(def.hi) + ", not '" + text + "'";
    case OptionType::Text:
        if (def.check != nullptr) {
            if (std::string why = def.check(text); !why.empty())
                return why;
        }
        break;
    case OptionType::Flag: break;
    }
    // Integer and Seconds options are stored here as text too, which is how Args::Has finds them.
    // Assignment makes the last of repeated options win.
    args.values[def.name] = text;
    return std::nullopt;
}

// The pointer leads into defs, so it holds only while that vector is left unchanged.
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

std::optional<std::string> ParseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Args &args)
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
            // Only the first '=' splits: --name=a=b gives the name "name" and the value "a=b".
            auto eq = a.find('=');
            std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (eq != std::string::npos)
                inline_value = a.substr(eq + 1);
            def = FindLong(defs, name);
            shown = "--" + name;
        } else {
            def = FindShort(defs, a[1]);
            // The rest of a short option is its value as it stands: -n5 gives "5", and -n=5 gives
            // "=5".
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
        // Short flags cannot be bundled: -ab, with a as a flag, is refused because "b" counts as
        // its value.
        if (!def->TakesValue()) {
            if (inline_value)
                return shown + " takes no value";
            args.flags[def->name] = true;
            continue;
        }
        // This tests presence, not length, so --name= passes an empty value on. Otherwise the next
        // argument is consumed whatever it looks like, even "--" or another option.
        if (!inline_value) {
            if (i + 1 >= argc)
                return shown + " needs a value";
            inline_value = argv[++i];
        }
        if (auto bad = Store(*def, shown, *inline_value, args))
            return bad;
    }
    return std::nullopt;
}

} // namespace zktools
