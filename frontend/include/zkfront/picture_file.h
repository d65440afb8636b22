/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Where zkcam grab puts its pictures: raw NV12, a Y4M stream (I420) or PNG files,
 * into files that appear only once they are complete (a FIFO or a device is written
 * in place, see zkfront/output_file.h), or onto a descriptor (standard output). A stream
 * or a single PNG appears when the capture is complete; each PNG of a numbered
 * series as soon as its picture is written.
 */
#ifndef ZK_TOOLS_PICTURE_SINK_H
#define ZK_TOOLS_PICTURE_SINK_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "camera_session.h"

namespace zktools {

enum class Format { Nv12, Y4m, Png };

/* The format a file name asks for by its extension (.nv12, .yuv, .y4m, .png, in any case). */
std::optional<Format> FormatOfName(const std::string &name);
/* The format of a --format value (nv12, yuv, y4m, png, in any case). */
std::optional<Format> FormatByName(const std::string &name);
const char *FormatName(Format f);

/* How many picture numbers (printf's %d, %04d ...) a PNG name carries: 0 or 1, or
 * nullopt for a % that is no number (a literal % is written %%). */
std::optional<int> NumberFields(const std::string &name);
/* The name with its number field filled in. */
std::string NumberedName(const std::string &name, long n);
/* The widest number field a PNG name may have (%010d). */
inline constexpr int kMaxNumberWidth = 10;
/* Why the number field of a PNG name cannot number the pictures (too wide, or in the
 * directory rather than the file's name), or empty. */
std::string NumberProblem(const std::string &name);

/* Why pictures of this size cannot be written in this format, or empty. */
std::string FormatProblem(Format f, Size size);

class PictureSink {
public:
    virtual ~PictureSink() = default;
    /* Checks where the pictures go and opens the file, or writes the stream header:
     * whatever can be refused is refused here, before the first picture. */
    virtual bool Open(std::string &err) = 0;
    /* One picture of the sink's size, as NV12. */
    virtual bool Put(const uint8_t *nv12, std::string &err) = 0;
    /* Puts what is not in place yet under its name. */
    virtual bool Commit(std::string &err) = 0;
    /* Removes whatever was written so far and is not in place. */
    virtual void Discard() = 0;
    /* True when the pictures go straight to their place (standard output, a FIFO, a
     * device), so that Discard cannot take back what was written. */
    virtual bool InPlace() const = 0;
    /* The name(s) written, for the summary. */
    virtual std::string Where() const = 0;
    /* After a failure: what stays in place although the capture did not complete
     * ("2 of 10 pictures placed (p-0001.png .. p-0002.png)"), or empty. */
    virtual std::string Kept() const { return {}; }
};

/* A sink for `path` (a file name, or a PNG name pattern for `count` pictures), or for
 * descriptor `fd` when fd >= 0 (Nv12 and Y4m only). fps goes into a Y4M header. */
std::unique_ptr<PictureSink> MakeSink(Format f, const std::string &path, int fd, Size size, long count, int fps);

} // namespace zktools

#endif
