/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "metrics.h"

#include <cmath>
#include <cstdio>

namespace zkserve::metrics {
namespace {

/* A metric or label name: [a-zA-Z_:][a-zA-Z0-9_:]* (labels without ':'),
 * anything else as '_'. */
std::string Name(const std::string &name, bool label)
{
    // An empty name becomes "_", so the line written still has a name. A digit is refused in first
    // place only: "5xx" gives "_xx", while "a5" stays. As a label "a:b" gives "a_b".
    std::string out = name.empty() ? "_" : name;
    for (size_t i = 0; i < out.size(); i++) {
        const char c = out[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !label) ||
            (i > 0 && c >= '0' && c <= '9');
        if (!ok)
            out[i] = '_';
    }
    return out;
}

// One pass over the input, so the backslashes it adds are not escaped again. Quotes are escaped
// only when quote is set: label values stand between quotes, help text does not.
std::string Escaped(const std::string &text, bool quote)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quote)
            out += "\\\"";
        else
            out += c;
    }
    return out;
}

std::string Value(double v)
{
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char buf[40];
    // Whole numbers below 1e15 keep all their digits. "%.9g" would turn a counter of 1234567890
    // into 1.23456789e+09 and hide small steps.
    if (v == std::floor(v) && std::fabs(v) < 1e15)
        std::snprintf(buf, sizeof buf, "%.0f", v);
    else
        std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

} // namespace

void Exposition::Family(const std::string &name, Type type, const std::string &help)
{
    // Kept for Sample, which puts it before each line; Family therefore has to come first.
    family_ = Name(name, false);
    const char *t = type == Type::Counter ? "counter" : type == Type::Gauge ? "gauge" : "summary";
    text_ += "# HELP " + family_ + " " + Escaped(help, false) + "\n";
    text_ += "# TYPE " + family_ + " " + t + "\n";
}

void Exposition::Sample(const Labels &labels, double value, const char *suffix)
{
    text_ += family_ + suffix;
    if (!labels.empty()) {
        text_ += "{";
        for (size_t i = 0; i < labels.size(); i++)
            text_ += (i ? "," : "") + Name(labels[i].first, true) + "=\"" + Escaped(labels[i].second, true) + "\"";
        text_ += "}";
    }
    text_ += " " + Value(value) + "\n";
}

} // namespace zkserve::metrics
