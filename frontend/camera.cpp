/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Camera status names, picture sizes as text, and the numbers of the command lines. */
#include <zkfront/camera.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zkfront {

namespace {

bool AllDigitsRange(const char *p, const char *end)
{
    // An empty range is no number, so "" and a lone "-" are both refused by zkfront_parse_long.
    if (p == end)
        return false;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

bool AllDigitsC(const char *p)
{
    return AllDigitsRange(p, p + std::strlen(p));
}

} // namespace

std::optional<long> ParseNumber(const std::string &text, long lo, long hi)
{
    long v = 0;
    // The C parser stops at the first NUL, so a string such as "12", NUL, "x" would pass as 12;
    // comparing the lengths refuses text with a NUL inside.
    if (zkfront_parse_long(text.c_str(), lo, hi, &v) != 1 || text.size() != std::strlen(text.c_str()))
        return std::nullopt;
    return v;
}

std::optional<double> ParseSeconds(const std::string &text, double hi)
{
    double v = 0;
    if (zkfront_parse_seconds(text.c_str(), hi, &v) != 1 || text.size() != std::strlen(text.c_str()))
        return std::nullopt;
    return v;
}

std::optional<Size> ParseSize(const std::string &text)
{
    Size s;
    if (text.size() != std::strlen(text.c_str()) || zkfront_parse_size(text.c_str(), &s.width, &s.height) != 1)
        return std::nullopt;
    return s;
}

std::string SizeProblem(Size size)
{
    // The result needs no check: a usable size leaves the buffer as an empty string, so an empty
    // return means no problem.
    char why[160];
    zkfront_size_problem(size.width, size.height, why, sizeof why);
    return why;
}

} // namespace zkfront

extern "C" {

const char zkfront_size_limits[] =
    "Picture sizes: an even width and height, at least 2x2, and width x height x 3 / 2\n"
    "at most 24883200 bytes, the host frame buffer (e.g. 3840x4320 or 7680x2160). The\n"
    "slave chip may refuse a size it cannot serve; it is then refused when set.\n";

const char *zkfront_camera_status_name(int32_t status)
{
    switch (status) {
    case CAMERA_STATUS_OPEN: return "open";
    case CAMERA_STATUS_CLOSED: return "closed";
    case CAMERA_STATUS_ABSENT: return "absent";
    default: return "unknown";
    }
}

int zkfront_parse_long(const char *text, long lo, long hi, long *out)
{
    if (text == nullptr)
        return 0;
    // A '-' only where the range has negative numbers: "-0" is no number of [0, hi].
    if (text[0] == '-' && lo >= 0)
        return 0;
    const char *digits = text[0] == '-' ? text + 1 : text;
    // strtol alone would also take leading blanks and a '+', so the characters after the optional
    // '-' must all be digits first.
    if (!zkfront::AllDigitsC(digits))
        return 0;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char *end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return 0;
    *out = v;
    return 1;
}

int zkfront_parse_seconds(const char *text, double hi, double *out)
{
    if (text == nullptr)
        return 0;
    // "5." and ".5" pass, while "." fails the length test and "1.2.3" fails because its second
    // part holds a '.'. Signs, exponents, "inf" and "nan", which strtod would accept, are refused
    // here too.
    const char *dot = std::strchr(text, '.');
    const char *end_text = text + std::strlen(text);
    // Digits with at most one '.', and at least one digit.
    const bool whole = dot == nullptr
        ? zkfront::AllDigitsRange(text, end_text)
        : ((dot == text || zkfront::AllDigitsRange(text, dot)) &&
           (dot + 1 == end_text || zkfront::AllDigitsRange(dot + 1, end_text)) && end_text - text > 1);
    if (!whole)
        return 0;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0 || v > hi)
        return 0;
    *out = v;
    return 1;
}

int zkfront_parse_size(const char *text, int *width, int *height)
{
    if (text == nullptr)
        return 0;
    // The split is at the first x, so "1280x720x2" fails on its second part, "720x2". Both sides
    // are capped at 2^30, which keeps the casts to int exact, and the outputs are written only
    // once both have parsed.
    const char *x = std::strpbrk(text, "xX");
    if (x == nullptr)
        return 0;
    const std::string w_text(text, x);
    long w = 0, h = 0;
    if (zkfront_parse_long(w_text.c_str(), 1, 1L << 30, &w) != 1 || zkfront_parse_long(x + 1, 1, 1L << 30, &h) != 1)
        return 0;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return 1;
}

int zkfront_size_problem(int width, int height, char *buf, size_t size)
{
    // Zero and negative sides end here, before the byte count is worked out. A problem returns
    // snprintf's nonzero length, even if the text was cut to fit the buffer.
    if (width < ZK_PICTURE_MIN_SIDE || height < ZK_PICTURE_MIN_SIDE)
        return std::snprintf(buf, size, "%dx%d is smaller than 2x2", width, height);
    if (width % ZK_PICTURE_STEP != 0 || height % ZK_PICTURE_STEP != 0)
        return std::snprintf(buf, size,
                             "%dx%d is odd: the library sets even widths and heights only (it would round it down)",
                             width, height);
    const unsigned long long bytes = zk_picture_bytes(width, height);
    // A size exactly at the limit passes: 3840x4320 takes 24883200 bytes, while 3840x4322 would
    // take 24894720 and is refused.
    if (bytes > ZK_PICTURE_MAX_BYTES)
        return std::snprintf(buf, size, "%dx%d needs %llu bytes, more than the %llu-byte host frame buffer", width,
                             height, bytes, static_cast<unsigned long long>(ZK_PICTURE_MAX_BYTES));
    if (size > 0)
        buf[0] = '\0';
    return 0;
}

} // extern "C"
