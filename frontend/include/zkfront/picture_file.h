/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Picture files: raw NV12, a Y4M stream (I420, with the rate the pictures come
 * at), PNG or JPEG (RGB from BT.601 limited range, as the slave's pictures
 * are), into files that appear only once they are complete (a FIFO or a device
 * is written in place; a name in a sticky directory that others may write is
 * held to the rules of output_file.h), or onto a descriptor (standard output).
 * A stream or a single picture appears when the capture is complete; each
 * picture of a numbered series (PNG, JPEG) as soon as it is written.
 */
#ifndef ZKFRONT_PICTURE_FILE_H
#define ZKFRONT_PICTURE_FILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <optional>
#include <string>

#include <zkfront/camera.h>
extern "C" {
#endif

typedef enum zkfront_format {
    ZKFRONT_FORMAT_NONE = 0,
    ZKFRONT_FORMAT_NV12 = 1, /* .nv12, .yuv: the pictures as they come */
    ZKFRONT_FORMAT_Y4M = 2,  /* .y4m: YUV4MPEG2, I420, "C420jpeg XCOLORRANGE=LIMITED" */
    ZKFRONT_FORMAT_PNG = 3,  /* .png: RGB, 8 bits */
    ZKFRONT_FORMAT_JPEG = 4, /* .jpg, .jpeg: baseline JFIF (libjpeg-turbo), full-range 4:2:0 from the RGB */
} zkfront_format;

/* The JPEG quality when none is asked for, as picamera2's. */
#define ZKFRONT_JPEG_QUALITY 90

/* The format a file name asks for by its extension (any case), or NONE. */
zkfront_format zkfront_format_of_name(const char *path);

/* Writes one NV12 picture of width x height (a Y4M file with one frame at
 * rate_num/rate_den pictures a second; 0/0 when the rate is not known, "F0:0") to
 * `path` in `format` (NONE: by the name's extension), placed whole under its name.
 * Returns 0; else an errno value (the file's, or EACCES for a name the rules
 * refuse, EISDIR for a directory, EINVAL for a format or size that cannot be
 * written) or -1 (an encoder's failure), with the reason as a sentence into
 * why[size] ("probe/link.png: a link in a sticky directory that everyone can
 * write: not followed"). */
int zkfront_write_picture(const char *path, zkfront_format format, const uint8_t *nv12, int width, int height,
                          long rate_num, long rate_den, char *why, size_t size);

#ifdef __cplusplus
}

namespace zkfront {

enum class Format { Nv12, Y4m, Png, Jpeg };

/* The format a file name asks for by its extension (.nv12, .yuv, .y4m, .png, .jpg,
 * .jpeg, in any case). */
std::optional<Format> FormatOfName(const std::string &name);
/* The format of a --format value (nv12, yuv, y4m, png, jpeg, jpg, in any case). */
std::optional<Format> FormatByName(const std::string &name);
/* "raw NV12", "Y4M (I420)", "PNG", "JPEG". */
const char *FormatName(Format f);

/* How many picture numbers (printf's %d, %04d ...) a name carries: 0 or 1, or
 * nullopt for a % that is no number (a literal % is written %%). */
std::optional<int> NumberFields(const std::string &name);
/* The name with its number field filled in. */
std::string NumberedName(const std::string &name, long n);
/* The widest number field a name may have (%010d). */
inline constexpr int kMaxNumberWidth = 10;
/* Why the number field of a name cannot number the pictures (too wide, or in the
 * directory rather than the file's name), or empty. */
std::string NumberProblem(const std::string &name);

/* Why pictures of this size cannot be written in this format, or empty. */
std::string FormatProblem(Format f, Size size);

/* Pictures a second, num/den; 0/0 when not known. */
struct FrameRate {
    long num = 0;
    long den = 0;
};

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
    /* What stays in place although the capture may not complete ("2 of 10 pictures
     * placed (p-0001.png .. p-0002.png)"), or empty: a numbered series' pictures. */
    virtual std::string Kept() const { return {}; }
    /* The errno value behind the last failure's reason, or 0 (see OutputFile::Error). */
    virtual int Error() const { return 0; }
};

/* A sink for `path` (a file name, or a PNG or JPEG name pattern for `count`
 * pictures), or for descriptor `fd` when fd >= 0 (Nv12 and Y4m only). `rate` goes
 * into a Y4M header; `jpeg_quality` (1..100) into JPEG pictures. */
std::unique_ptr<PictureSink> MakeSink(Format f, const std::string &path, int fd, Size size, long count, FrameRate rate,
                                      int jpeg_quality = ZKFRONT_JPEG_QUALITY);

} // namespace zkfront
#endif

#endif
