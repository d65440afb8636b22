/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The pictures of a recording: the frame buffer bytes that the slave had
 * written when each picture echo arrived, one after the other in one file.
 *
 * Each picture is a 16-byte header (magic "ZKPC", its length, its packed length,
 * its offset in the frame buffer, little-endian 32-bit words) and its bytes
 * packed: XORed with the picture before it (zero before the first), then the runs
 * of zero bytes counted. A tag byte T below 128 is followed by T + 1 bytes as
 * they are; T from 128 to 254 stands for T - 127 zero bytes; 255 for as many
 * zero bytes as the 32-bit word after it says. A test pattern or a still scene
 * packs to a few kilobytes a picture.
 *
 * The writer runs inside a traced program (no allocation through malloc, its
 * own system calls); the reader in the replay layer, which believes nothing of
 * the file that the trace beside it does not say.
 */
#ifndef ZKTRACE_PICTURES_H
#define ZKTRACE_PICTURES_H

#include <cstddef>
#include <cstdint>

namespace zktrace {

constexpr uint32_t kPictureMagic = 0x43504b5a; // "ZKPC"

class PictureWriter {
public:
    /* Appends the picture of len bytes (frame buffer offset off) to fd in one write;
     * its index in the file, or -1 when it could not be written. Not thread-safe. */
    int64_t write(int fd, const uint8_t *picture, std::size_t len, std::size_t off);

private:
    bool reserve(std::size_t len);
    uint8_t *prev_ = nullptr; // the picture before, zero beyond its length
    uint8_t *out_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t prev_len_ = 0;
    int64_t count_ = 0;
};

/* Reads a pictures file one picture at a time, each checked against what the
 * recording's trace says it holds before anything is allocated for it: the
 * reader's memory is bounded by the largest picture asked for, whatever the file
 * says. */
class PictureReader {
public:
    /* Opens the file of pictures that lie in a frame buffer of fb_size bytes; false if
     * it cannot be read. */
    bool open(const char *path, std::size_t fb_size);
    /* The next picture, of at most max_len bytes, within the frame buffer: its bytes
     * (valid until the next call), length and frame buffer offset. False at the end,
     * or for a picture that is damaged or larger than allowed: why() says which. */
    bool next(const uint8_t *&bytes, std::size_t &len, std::size_t &off, std::size_t max_len);
    int64_t index() const { return index_; }
    /* Why the last next() gave no picture. */
    const char *why() const { return why_; }

private:
    bool refuse(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    bool grow(uint8_t *&p, std::size_t &cap, std::size_t want, bool keep);
    int fd_ = -1;
    std::size_t fb_size_ = 0;
    uint64_t pos_ = 0;
    uint8_t *packed_ = nullptr;
    std::size_t packed_cap_ = 0;
    uint8_t *cur_ = nullptr;
    std::size_t cur_cap_ = 0;
    std::size_t cur_len_ = 0;
    int64_t index_ = -1;
    char why_[200] = "";
};

/* The most bytes a picture of len bytes packs to (its header not counted). */
constexpr std::size_t packed_bound(std::size_t len)
{
    return len + len / 128 + 8;
}

/* The packing of one picture against the one before (both len bytes); the packed
 * length. out has room for len + len / 128 + 8 bytes. */
std::size_t pack_picture(const uint8_t *cur, const uint8_t *prev, std::size_t len, uint8_t *out);
/* The reverse: applies packed (n bytes) to prev in place, len bytes; false if damaged. */
bool unpack_picture(const uint8_t *packed, std::size_t n, uint8_t *prev, std::size_t len);

} // namespace zktrace

#endif // ZKTRACE_PICTURES_H
