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
 * own system calls); the reader in the replay layer.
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

class PictureReader {
public:
    /* Reads the whole file; false if it cannot be read. */
    bool load(const char *path);
    /* The next picture: its bytes (valid until the next call), length and frame buffer
     * offset; false at the end or for a damaged file. */
    bool next(const uint8_t *&bytes, std::size_t &len, std::size_t &off);
    int64_t index() const { return index_; }

private:
    uint8_t *file_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
    uint8_t *cur_ = nullptr;
    std::size_t cur_cap_ = 0;
    std::size_t cur_len_ = 0;
    int64_t index_ = -1;
};

/* The packing of one picture against the one before (both len bytes); the packed
 * length. out has room for len + len / 128 + 8 bytes. */
std::size_t pack_picture(const uint8_t *cur, const uint8_t *prev, std::size_t len, uint8_t *out);
/* The reverse: applies packed (n bytes) to prev in place, len bytes; false if damaged. */
bool unpack_picture(const uint8_t *packed, std::size_t n, uint8_t *prev, std::size_t len);

} // namespace zktrace

#endif // ZKTRACE_PICTURES_H
