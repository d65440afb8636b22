/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The recordings over HTTP, behind the same logins as the rest:
 *   /recordings.json              each segment: camera, file, start, end, size
 *   /recordings/camN/FILE.mp4     a segment's file, with ranges; only the
 *                                 recorder's own names
 *   /camN/export.mp4?start=T&end=T  a new MP4 of the span, cut at the key frame
 *                                 at or before the start, its length that of its
 *                                 pictures; T as 2027-01-04T10:42:00Z (or with
 *                                 '-' between the hours, minutes and seconds, as
 *                                 the files are named) or Unix seconds
 */
#ifndef ZK_SERVE_RECORD_HTTP_H
#define ZK_SERVE_RECORD_HTTP_H

#include <string>

#include <libsoup/soup.h>

#include "record.h"

namespace zkserve {

/* Answers the request when its path is one of the recordings': true then.
 * Main loop. */
bool RecordingRequest(SoupServerMessage *msg, const std::string &path, GHashTable *query, Recorder &recorder);

/* A time as the export takes it, in Unix microseconds; false when it is none. */
bool ParseTime(const std::string &text, int64_t &us);

} // namespace zkserve

#endif
