/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Between the server and its capture process. The server writes commands on the
 * capture's standard input, one line each:
 *     start CAMERA WIDTH HEIGHT FPS TIMEOUT
 *     stop CAMERA
 * and closes it to end the capture.
 *
 * The pictures cross in shared memory. For each camera it starts, and again
 * whenever a picture no longer fits, the capture makes a ring: a memfd sealed
 * against shrinking and growing, a page of slot states (RingControl) and then
 * `slots` slots of `slot_bytes` each. It sends a RingOffer with the memfd
 * attached (SCM_RIGHTS) on descriptor 3, a unix socket of datagrams (one
 * record each), then for each picture a PictureNote: where in the ring the
 * picture's `bytes` bytes of NV12 are, in GStreamer's default layout for the
 * size. Before it ends on a fault it sends a PictureHeader with kFaultMagic,
 * the text after it in the same datagram.
 *
 * A slot is the capture's while its state is kSlotFree: it writes the picture,
 * marks the slot kSlotHeld and sends the note. The server maps the ring, hands
 * the slot's bytes to its consumers without a copy and sets the state back to
 * kSlotFree when the last of them lets the picture go. A capture that finds no
 * free slot drops the picture: it never writes into one the server holds, and
 * a capture that dies while it writes has sent no note for that slot.
 */
#ifndef ZK_SERVE_CAPTURE_WIRE_H
#define ZK_SERVE_CAPTURE_WIRE_H

#include <atomic>
#include <cstdint>

namespace zkserve {

inline constexpr uint32_t kPictureMagic = 0x7a6b7063; // "zkpc"
/* Instead of a picture, why the capture ends: `bytes` bytes of text, at most
 * kMaxFaultBytes, `camera` -1 when it is the chip's. */
inline constexpr uint32_t kFaultMagic = 0x7a6b6678; // "zkfx"
inline constexpr uint32_t kMaxFaultBytes = 1024;
/* The capture's exit status when another program holds the chip. */
inline constexpr int kBusyStatus = 3;
inline constexpr int kPictureFd = 3;
/* The hidden first argument that makes the program the capture process. */
inline constexpr char kCaptureArg[] = "--capture-process";
/* After it: show the library's lines as they come (the server's --verbose). */
inline constexpr char kVerboseArg[] = "--verbose";

struct PictureHeader {
    uint32_t magic;
    int32_t camera;
    uint32_t width, height;
    uint32_t bytes;
    uint32_t sequence; // pictures of this camera since its start
    uint64_t read_ns;  // CLOCK_MONOTONIC when the capture read it
    // CLOCK_MONOTONIC of the picture's time stamp in the capture: the slot the
    // element took it in, one picture period after the last as a rule.
    uint64_t taken_ns;
};
static_assert(sizeof(PictureHeader) == 40);

inline constexpr uint32_t kRingMagic = 0x7a6b7272; // "zkrr"
/* A ring's slots at most, and the bytes a camera's ring may take: fewer slots
 * for big pictures, never fewer than kMinRingSlots. */
inline constexpr uint32_t kMaxRingSlots = 8;
inline constexpr uint32_t kMinRingSlots = 4;
inline constexpr uint64_t kRingBudgetBytes = 64ull << 20;
inline constexpr uint64_t kRingControlBytes = 4096; // the slots start a page in
inline constexpr uint32_t kSlotFree = 0, kSlotHeld = 1;

/* The first page of a ring. */
struct RingControl {
    uint32_t magic; // kRingMagic
    uint32_t slots;
    std::atomic<uint32_t> state[kMaxRingSlots];
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the slot states are shared between processes");
static_assert(sizeof(RingControl) == 40 && sizeof(RingControl) <= kRingControlBytes);

/* A new ring of a camera, its memfd attached; the camera's pictures are in it
 * from then on, until the next offer. `ring` counts the capture's rings. With
 * no memfd and no slots: the camera stopped, its ring is no more. */
struct RingOffer {
    uint32_t magic; // kRingMagic
    int32_t camera;
    uint32_t ring;
    uint32_t slots;
    uint64_t slot_bytes; // a multiple of the page size
};
static_assert(sizeof(RingOffer) == 24);

/* A picture: its header, and the slot of the camera's last ring it is in. */
struct PictureNote {
    PictureHeader header; // magic kPictureMagic
    uint32_t ring;
    uint32_t slot;
};
static_assert(sizeof(PictureNote) == 48);

} // namespace zkserve

#endif
