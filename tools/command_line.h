/* zkcam's command line: options in any order among the operands, as
 * `--name value`, `--name=value`, `-n value` or `-nvalue`, and `--` before
 * operands that start with a dash. */
#ifndef ZK_TOOLS_COMMAND_LINE_H
#define ZK_TOOLS_COMMAND_LINE_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zktools {

struct OptionDef {
    const char *name;    // long name without the dashes; also the key in Args
    char letter;         // short form, or 0
    bool takes_value;
};

struct Args {
    std::vector<std::string> operands;
    std::map<std::string, std::string> values; // options with a value: the last one given
    std::map<std::string, bool> flags;         // options without a value that were given

    bool Has(const std::string &name) const { return values.count(name) != 0 || flags.count(name) != 0; }
    std::optional<std::string> Value(const std::string &name) const;
};

/* Parses argv[first..argc) against defs. Returns the reason for a bad command line
 * (an unknown option, a missing value, a value given to a flag), or nullopt. */
std::optional<std::string> ParseArgs(int argc, char **argv, int first, const std::vector<OptionDef> &defs,
                                     Args &args);

/* A decimal integer in [lo, hi], the whole text. */
std::optional<long> ParseNumber(const std::string &text, long lo, long hi);
/* A decimal number of seconds in [0, hi], the whole text. */
std::optional<double> ParseSeconds(const std::string &text, double hi);

} // namespace zktools

#endif
