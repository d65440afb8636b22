/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zkcam's command line: options in any order among the operands, as
 * `--name value`, `--name=value`, `-n value` or `-nvalue`, and `--` before
 * operands that start with a dash. Each option is defined with its type and, for
 * numbers, its range: the parser checks every value once, and a command reads it
 * typed. */
#ifndef ZK_TOOLS_COMMAND_LINE_H
#define ZK_TOOLS_COMMAND_LINE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <zkfront/camera.h>

namespace zktools {

enum class OptionType {
    Flag,    // no value
    Text,    // any text, or what `check` accepts
    Integer, // a decimal integer in [lo, hi]
    Seconds, // a decimal number of seconds in [0, hi]
};

struct OptionDef {
    const char *name; // long name without the dashes; also the key in Args
    char letter;      // short form, or 0
    OptionType type = OptionType::Flag;
    long lo = 0, hi = 0;        // the range of an Integer; hi of Seconds
    const char *what = nullptr; // what an Integer counts, for the reason ("a number of pictures")
    /* For Text: why a value is no good (the whole reason), or empty. */
    std::string (*check)(const std::string &value) = nullptr;

    bool TakesValue() const { return type != OptionType::Flag; }
};

/* Definitions, for the tables of commands. */
OptionDef FlagOption(const char *name, char letter = 0);
OptionDef TextOption(const char *name, char letter = 0, std::string (*check)(const std::string &) = nullptr);
OptionDef IntegerOption(const char *name, char letter, long lo, long hi, const char *what = "a number");
OptionDef SecondsOption(const char *name, double hi);

struct Args {
    std::vector<std::string> operands;
    std::map<std::string, std::string> values; // options with a value: the last one given
    std::map<std::string, long> numbers;       // Integer options, as checked
    std::map<std::string, double> seconds;     // Seconds options, as checked
    std::map<std::string, bool> flags;         // options without a value that were given

    bool Has(const std::string &name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    std::optional<std::string> Value(const std::string &name) const;
    std::optional<long> Number(const std::string &name) const;
    std::optional<double> Seconds(const std::string &name) const;
};

/* Parses argv[first..argc) against defs. Returns the reason for a bad command line
 * (an unknown option, a missing value, a value given to a flag, a value out of its
 * type or range), or nullopt. */
std::optional<std::string> ParseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs, Args &args);

/* The numbers of a command line, as every front end reads them (zkfront/camera.h). */
using zkfront::ParseNumber;
using zkfront::ParseSeconds;

} // namespace zktools

#endif
