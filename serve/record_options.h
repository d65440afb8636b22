/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The recording's settings from the command line (--record, --segment,
 * --keep, --min-free, --on-segment) and the names its segments' files have.
 */
#ifndef ZK_SERVE_RECORD_OPTIONS_H
#define ZK_SERVE_RECORD_OPTIONS_H

#include <cstdint>
#include <string>

namespace zkserve {

struct RecordOptions {
    std::string dir;          // empty: nothing recorded
    int64_t segment_s = 300;  // --segment
    int64_t keep_s = 0;       // --keep; 0: kept however old
    int min_free_percent = 0; // --min-free; 0: no floor
    std::string on_segment;   // --on-segment PROGRAM
    int on_segment_timeout_s = 300;
    bool sub_stream = false; // --record-stream sub
};

/* A length of time: a number and a unit (s, min, h, d; "m" for minutes), a bare
 * number being seconds. False unless from lo to hi seconds. */
bool ParseDuration(const std::string &text, int64_t lo, int64_t hi, int64_t &seconds);

/* The recording's options of a command line: argv[i] and, for one that takes a
 * value not given as --name=VALUE, argv[i + 1] (i moves on to it). False when
 * argv[i] is none of them; `why` says what is wrong with one that is. */
bool ParseRecordOption(int argc, char **argv, int &i, RecordOptions &o, std::string &why);

/* Whether the name is one the recorder gives a segment:
 * YYYY-MM-DDTHH-MM-SSZ.mp4, or YYYY-MM-DDTHH-MM-SSZ-N.mp4 for a second one
 * in the same second. Its start in Unix seconds, when it is. */
bool SegmentName(const std::string &name, int64_t *start = nullptr);

/* The name of a segment whose first picture came at the time (Unix
 * microseconds), and the repeat-th one of that second after the first. */
std::string SegmentFileName(int64_t real_us, int repeat);

/* A length of time as the lines say it: 7d, 5min, 90s. */
std::string DurationText(int64_t s);

} // namespace zkserve

#endif
