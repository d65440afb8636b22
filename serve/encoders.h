/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The encoders the streams use, chosen at start from what this machine has
 * (the host's hardware encoders first), and the other GStreamer elements the
 * streams are made of, checked before anything is served.
 */
#ifndef ZK_SERVE_ENCODERS_H
#define ZK_SERVE_ENCODERS_H

#include <string>

#include "options.h"

namespace zkserve {

/* The encoder elements chosen at start, as launch-line fragments, and why. */
struct Encoders {
    std::string h264;      // e.g. "x264enc tune=zerolatency ..."
    std::string h264_name; // the element's name
    std::string jpeg;      // e.g. "jpegenc quality=85"
    std::string jpeg_name;
    std::string h264_sub = {}; // as h264, for the sub-streams' rate and bit rate
};

/* The encoders this machine has, each with the reason for it; false if a needed one is missing. */
bool ChooseEncoders(const Options &o, Encoders &e);
/* Whether GStreamer has the element. */
bool HasElement(const char *element);

/* Every element the served streams are made of, besides the encoders: false after
 * naming the missing ones and their packages. */
bool ElementsPresent(const Options &o);

} // namespace zkserve

#endif
