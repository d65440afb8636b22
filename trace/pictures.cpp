/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The pictures file of a recording: packing, the writer and the reader.
 * Memory and files are reached by system calls of our own: the writer runs in
 * the trace layer, the reader in the replay layer, which both override the
 * C library's names for them.
 */
#include "pictures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zktrace {
namespace {

uint8_t *map_anon(std::size_t len)
{
    long p =
        syscall(SYS_mmap, 0L, static_cast<long>(len), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1L, 0L);
    return p == -1 ? nullptr : reinterpret_cast<uint8_t *>(p);
}

void unmap(uint8_t *p, std::size_t len)
{
    if (p)
        syscall(SYS_munmap, reinterpret_cast<long>(p), static_cast<long>(len));
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
}

std::size_t packed_room(std::size_t len)
{
    return 16 + packed_bound(len);
}

} // namespace

std::size_t pack_picture(const uint8_t *cur, const uint8_t *prev, std::size_t len, uint8_t *out)
{
    std::size_t o = 0, i = 0;
    while (i < len) {
        std::size_t zeros = 0;
        while (i + zeros < len && cur[i + zeros] == prev[i + zeros])
            zeros++;
        if (zeros) {
            if (zeros <= 127) {
                out[o++] = static_cast<uint8_t>(127 + zeros);
            } else {
                out[o++] = 255;
                put32(out + o, static_cast<uint32_t>(zeros));
                o += 4;
            }
            i += zeros;
            continue;
        }
        // Literal bytes, up to 128, until two equal bytes in a row begin a run worth a tag.
        std::size_t n = 0;
        while (i + n < len && n < 128 &&
               !(cur[i + n] == prev[i + n] && i + n + 1 < len && cur[i + n + 1] == prev[i + n + 1]))
            n++;
        if (n == 0)
            n = 1; // a single equal byte at the very end
        out[o++] = static_cast<uint8_t>(n - 1);
        for (std::size_t k = 0; k < n; k++)
            out[o++] = cur[i + k] ^ prev[i + k];
        i += n;
    }
    return o;
}

bool unpack_picture(const uint8_t *packed, std::size_t n, uint8_t *prev, std::size_t len)
{
    std::size_t p = 0, i = 0;
    while (p < n) {
        uint8_t t = packed[p++];
        if (t < 128) {
            std::size_t k = t + 1u;
            if (p + k > n || i + k > len)
                return false;
            for (std::size_t j = 0; j < k; j++)
                prev[i + j] ^= packed[p + j];
            p += k;
            i += k;
        } else {
            std::size_t k = t - 127u;
            if (t == 255) {
                if (p + 4 > n)
                    return false;
                k = get32(packed + p);
                p += 4;
            }
            if (i + k > len)
                return false;
            i += k;
        }
    }
    return i == len;
}

bool PictureWriter::reserve(std::size_t len)
{
    if (len <= cap_ && out_)
        return true;
    std::size_t cap = len + len / 4 + 4096;
    uint8_t *prev = map_anon(cap);
    uint8_t *out = map_anon(packed_room(cap));
    if (!prev || !out) {
        unmap(prev, cap);
        unmap(out, packed_room(cap));
        return false;
    }
    // Fresh anonymous memory is zero: the part of the picture before beyond its length.
    if (prev_)
        std::memcpy(prev, prev_, prev_len_);
    unmap(prev_, cap_);
    unmap(out_, packed_room(cap_));
    prev_ = prev;
    out_ = out;
    cap_ = cap;
    return true;
}

int64_t PictureWriter::write(int fd, const uint8_t *picture, std::size_t len, std::size_t off)
{
    if (len > 0xffffffffu || off > 0xffffffffu || !reserve(len))
        return -1;
    // The picture before counts as zero beyond this one's length as well.
    if (prev_len_ > len)
        std::memset(prev_ + len, 0, prev_len_ - len);
    std::size_t n = pack_picture(picture, prev_, len, out_ + 16);
    put32(out_, kPictureMagic);
    put32(out_ + 4, static_cast<uint32_t>(len));
    put32(out_ + 8, static_cast<uint32_t>(n));
    put32(out_ + 12, static_cast<uint32_t>(off));
    if (len)
        std::memcpy(prev_, picture, len);
    prev_len_ = len;
    std::size_t done = 0;
    while (done < n + 16) {
        long w = syscall(SYS_write, fd, reinterpret_cast<long>(out_ + done), static_cast<long>(n + 16 - done));
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        done += static_cast<std::size_t>(w);
    }
    return count_++;
}

bool PictureReader::open(const char *path, std::size_t fb_size)
{
    long fd = syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    fd_ = static_cast<int>(fd);
    fb_size_ = fb_size;
    return true;
}

bool PictureReader::refuse(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(why_, sizeof why_, fmt, ap);
    va_end(ap);
    return false;
}

/* Room for want bytes at p (keep: the bytes there stay, the rest is zero). */
bool PictureReader::grow(uint8_t *&p, std::size_t &cap, std::size_t want, bool keep)
{
    if (want <= cap && p)
        return true;
    uint8_t *n = map_anon(want ? want : 1);
    if (!n)
        return false;
    if (p && keep)
        std::memcpy(n, p, cap);
    unmap(p, cap);
    p = n;
    cap = want ? want : 1;
    return true;
}

bool PictureReader::next(const uint8_t *&bytes, std::size_t &len, std::size_t &off, std::size_t max_len)
{
    why_[0] = '\0';
    long picture = static_cast<long>(index_ + 2);
    uint8_t head[16];
    long r;
    do
        r = syscall(SYS_pread64, fd_, reinterpret_cast<long>(head), 16L, static_cast<long>(pos_));
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return refuse("the pictures end after picture %ld", picture - 1);
    if (r != 16 || get32(head) != kPictureMagic)
        return refuse("picture %ld has no header", picture);
    std::size_t raw = get32(head + 4);
    std::size_t n = get32(head + 8);
    std::size_t at = get32(head + 12);
    // Nothing is allocated for what the trace does not say the picture holds.
    if (raw > max_len)
        return refuse("picture %ld says it holds %zu bytes, where the trace has room for %zu", picture, raw, max_len);
    if (at > fb_size_ || raw > fb_size_ - at)
        return refuse("picture %ld lies at %zu..%zu, beyond the frame buffer of %zu bytes", picture, at, at + raw,
                      fb_size_);
    if (n > packed_bound(raw))
        return refuse("picture %ld says it packs %zu bytes into %zu", picture, raw, n);
    if (!grow(packed_, packed_cap_, n, false) || !grow(cur_, cur_cap_, raw, true))
        return refuse("no memory for picture %ld (%zu bytes)", picture, raw);
    std::size_t got = 0;
    while (got < n) {
        r = syscall(SYS_pread64, fd_, reinterpret_cast<long>(packed_ + got), static_cast<long>(n - got),
                    static_cast<long>(pos_ + 16 + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return refuse("picture %ld is cut short", picture);
        got += static_cast<std::size_t>(r);
    }
    // As for the writer: the picture before counts as zero beyond this one's length.
    if (cur_len_ > raw)
        std::memset(cur_ + raw, 0, cur_len_ - raw);
    cur_len_ = raw;
    if (!unpack_picture(packed_, n, cur_, raw))
        return refuse("picture %ld is damaged", picture);
    pos_ += 16 + n;
    bytes = cur_;
    len = raw;
    off = at;
    index_++;
    return true;
}

} // namespace zktrace
