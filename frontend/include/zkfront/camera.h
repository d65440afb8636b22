/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What a front end says of cameras and sizes, and how it reads the numbers its
 * user gives: the camera status names, picture sizes as text and why a size
 * cannot be served, and one parser of decimal numbers for every command line,
 * property and setting (the rules of camera_rules.h, in words).
 */
#ifndef ZKFRONT_CAMERA_H
#define ZKFRONT_CAMERA_H

#include <stddef.h>
#include <stdint.h>

#include <zkfront/camera_rules.h>

#ifdef __cplusplus
#include <optional>
#include <string>
extern "C" {
#endif

/* "open", "closed", "absent" for CAMERA_STATUS_OPEN, _CLOSED, _ABSENT, and
 * "unknown" for any other value (0 before MediaLibInit). */
const char *zkfront_camera_status_name(int32_t status);

/* A decimal integer in [lo, hi], the whole text: digits with a '-' before them
 * where the range has negative numbers; no '+', no blanks, no other base (a
 * leading 0 is decimal). 1 with *out set, else 0 and *out untouched. */
int zkfront_parse_long(const char *text, long lo, long hi, long *out);

/* A decimal number of seconds in [0, hi], the whole text: digits with at most one
 * '.' ("5", "0.5", ".5", "5."), no sign, exponent, blanks, "inf" or "nan". 1 with
 * *out set, else 0. */
int zkfront_parse_seconds(const char *text, double hi, double *out);

/* "WIDTHxHEIGHT" (or 'X'), both as zkfront_parse_long takes them, from 1 to 2^30.
 * 1 with *width and *height set, else 0. It says nothing of whether the library
 * can serve the size: see zkfront_size_problem. */
int zkfront_parse_size(const char *text, int *width, int *height);

/* Why the library cannot serve pictures of this size, as a sentence without the
 * program's name into buf[size], or "" (snprintf's return):
 *   "WxH is smaller than 2x2"
 *   "WxH is odd: the library sets even widths and heights only (it would round it down)"
 *   "WxH needs N bytes, more than the 24883200-byte host frame buffer" */
int zkfront_size_problem(int width, int height, char *buf, size_t size);

/* The same limits for a program's help, three lines with their line ends. */
extern const char zkfront_size_limits[];

#ifdef __cplusplus
}

namespace zkfront {

struct Size {
    int width = 0;
    int height = 0;
};

std::optional<long> ParseNumber(const std::string &text, long lo, long hi);
std::optional<double> ParseSeconds(const std::string &text, double hi);
std::optional<Size> ParseSize(const std::string &text);
/* zkfront_size_problem as a string ("" when the size is fine). */
std::string SizeProblem(Size size);

} // namespace zkfront
#endif

#endif
