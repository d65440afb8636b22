/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The devices of a fuzz target, in its own process: /dev/mcc_userdev,
 * /dev/pcie_dma and /dev/pciv as the library reaches them through open,
 * close, read, write, ioctl and mmap (redirected here at link time), with
 * every answer of the far end and of the drivers taken from the fuzzer's
 * bytes. Calls on any other path or descriptor go to libc.
 *
 * Each decision reads bytes of the input; once the input is used up every
 * answer is the everyday one (device there, request done, message an echo of
 * 0), so that every wait the library makes without a limit comes to an end.
 */
#ifndef ZKFUZZ_STANDIN_H
#define ZKFUZZ_STANDIN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pciv_msg.h"

namespace standin {

/* The fuzzer's bytes, read front to back; 0 once they are used up. */
class Input {
public:
    void Reset(const uint8_t *data, size_t size)
    {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }
    bool Done() const { return pos_ >= size_; }
    uint8_t U8() { return Done() ? 0 : data_[pos_++]; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    int32_t S32() { return static_cast<int32_t>(U32()); }
    void Bytes(void *dst, size_t n)
    {
        auto *d = static_cast<uint8_t *>(dst);
        for (size_t i = 0; i < n; i++)
            d[i] = U8();
    }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0, pos_ = 0;
};

Input &In();

/* A fresh set of devices fed by these bytes: every descriptor and mapping of the last
 * input forgotten, hooks and logs cleared. */
void Begin(const uint8_t *data, size_t size);

/* The message a read takes in the "well-formed reply" case: the target's own idea of
 * what the far end says (an echo with a pitch, a property body, a region). The
 * default is an echo whose result comes from the input. */
using MessageMaker = std::function<std::vector<uint8_t>(int32_t target, int32_t port)>;
void SetMessageMaker(MessageMaker maker);
/* Called before each read of a message descriptor (the sender thread's producer runs here). */
void SetBeforeRead(std::function<void(int32_t target, int32_t port)> hook);
/* Called instead of a read once the input is used up; returns true if it handled the read
 * (the read then finds nothing waiting). The sender thread target stops its thread here. */
void SetOnExhaustedRead(std::function<bool(int32_t target, int32_t port)> hook);

/* Bus ranges a DMA task may read from and write to; a task outside them ends the run. */
void SetDmaRanges(uint64_t src, uint64_t src_len, uint64_t dst, uint64_t dst_len);

/* One request the library issued on /dev/pciv, as the driver saw it. */
struct PcivRequest {
    int fd;
    unsigned long request;
    long result;
    int err;         // errno of a failed request (EINTR: the library repeats it)
    uint8_t arg[24]; // the record's first bytes as passed in
    uint8_t out[24]; // and as the driver left them
};
const std::vector<PcivRequest> &PcivLog();

/* Messages the library wrote: conversation and bytes. */
struct Sent {
    int32_t target, port;
    std::vector<uint8_t> bytes;
};
const std::vector<Sent> &SentLog();

/* Descriptors and mappings the stand-in has handed out and the library still holds. */
struct Held {
    std::vector<int> mcc; // connected or not
    std::vector<int> pciv;
    int pcie_dma = 0;
    int mappings = 0;
};
Held Holding();

/* Ends the run loudly: a fault of the library found by a target's own check. */
[[noreturn]] void Fail(const std::string &what);

} // namespace standin

#endif
