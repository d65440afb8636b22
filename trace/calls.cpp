/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The calls on the link's devices as events: the descriptors of the devices,
 * the decoding of their requests and messages, and the event of each call.
 * Shared by the trace layer and the replay layer.
 */
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "calls.h"
#include "zkboard/devices.h"
#include "zkinterpose/front.h"

namespace zktrace {

namespace dev = zkboard::dev;

std::atomic<bool> g_raw{false};

namespace {

constexpr Str kDevName[] = {"", "mcc", "pcie_dma", "pciv"};

// The descriptors the interposer front follows.
constexpr int kMaxFd = zki::kMaxFd;
// Descriptors of the devices, by number; the conversation of a connected message
// descriptor as chip + 1 and port (0: not connected).
std::atomic<uint8_t> g_dev[kMaxFd];
std::atomic<int32_t> g_chip[kMaxFd];
std::atomic<int32_t> g_port[kMaxFd];
// The type of the last message written on a message descriptor: what its echo answers.
std::atomic<uint32_t> g_asked[kMaxFd];

// The camera sizes (0 and 1) as the messages set or read them; the cameras' defaults before.
std::atomic<int32_t> g_cam_width[2] = {dev::kCameraDefaultWidth, dev::kCameraDefaultWidth};
std::atomic<int32_t> g_cam_height[2] = {dev::kCameraDefaultHeight, dev::kCameraDefaultHeight};
// The last picture request sent on a message descriptor.
std::atomic<uint64_t> g_pic_phyaddr[kMaxFd];
std::atomic<int32_t> g_pic_camera[kMaxFd];
// A size sent by a property request on the descriptor, until its echo accepts it.
std::atomic<int32_t> g_size_width[kMaxFd];
std::atomic<int32_t> g_size_height[kMaxFd];
std::atomic<int32_t> g_size_camera[kMaxFd];

/* ---- events ---- */

/* A list of port numbers: "a..b" when they follow each other, else "[a,b,...]". */
Str ports(Ev &ev, const int32_t *v, int n)
{
    bool run = true;
    for (int i = 1; i < n; i++)
        run = run && v[i] == v[i - 1] + 1;
    return ev.text([&](Out &o) {
        if (run && n > 1) {
            o.dec(v[0]);
            o.put(Str("..", 2));
            o.dec(v[n - 1]);
            return;
        }
        o.put('[');
        for (int i = 0; i < n; i++) {
            if (i)
                o.put(',');
            o.dec(v[i]);
        }
        o.put(']');
    });
}

/* ---- messages ---- */

/* The conversation of a connected message descriptor, as chip and port; chip + 1 (0: none). */
int32_t conversation(Ev &ev, int fd)
{
    int32_t chip = fd >= 0 && fd < kMaxFd ? g_chip[fd].load(std::memory_order_relaxed) : 0;
    if (chip > 0) {
        ev.add("chip", chip - 1);
        ev.add("port", g_port[fd].load(std::memory_order_relaxed));
    }
    return chip;
}

Str msg_type_name(uint32_t type)
{
    const char *name = dev::msg_type_name(type);
    return name ? Str(name) : Str("unknown_msg");
}

void property_body(Ev &ev, const uint8_t *body)
{
    dev::PropertyBody p;
    std::memcpy(&p, body, sizeof p);
    ev.add("camera", p.s32CamIdx);
    ev.add("prop", p.u32PropType);
    ev.add("value0", p.s32Value0);
    ev.add("value1", p.s32Value1);
}

void picture_body(Ev &ev, const uint8_t *body)
{
    dev::GetPicBody g;
    std::memcpy(&g, body, sizeof g);
    ev.add_hex("phyaddr", g.u64PhyAddr);
    ev.add("camera", g.s32CamIdx);
    ev.add("reserved", g.u32Reserved);
}

void port_set_body(Ev &ev, const uint8_t *body)
{
    int32_t a[dev::kVdecChannels];
    int32_t venc[2];
    std::memcpy(venc, body, sizeof venc);
    ev.add("venc_a", venc[0]);
    ev.add("venc_b", venc[1]);
    std::memcpy(a, body + offsetof(dev::PortSetBody, s32VdecPortA), sizeof a);
    ev.add("vdec_a", ports(ev, a, dev::kVdecChannels));
    std::memcpy(a, body + offsetof(dev::PortSetBody, s32VdecPortB), sizeof a);
    ev.add("vdec_b", ports(ev, a, dev::kVdecChannels));
}

void stream_info_body(Ev &ev, const uint8_t *body)
{
    dev::TransStreamInfo i;
    std::memcpy(&i, body, sizeof i);
    ev.add("start", i.u32Start);
    ev.add("end", i.u32End);
    ev.add("seq", i.u32Seq);
}

/* The messages whose bodies are decoded, beside the requests' table below: a body
 * of at least `len` bytes is shown by its fields, any other by its bytes. */
struct MessageBody {
    uint32_t type;
    std::size_t len;
    void (*decode)(Ev &, const uint8_t *body);
    uint32_t answers; // an echo: decoded only as it answers a request of this type (0: any message)
};

constexpr MessageBody kMessageBodies[] = {
    {dev::kMsgGetPicture, sizeof(dev::GetPicBody), picture_body, 0},
    {dev::kMsgStopPicture, sizeof(dev::GetPicBody), picture_body, 0},
    {dev::kMsgSetProperty, sizeof(dev::PropertyBody), property_body, 0},
    {dev::kMsgGetProperty, sizeof(dev::PropertyBody), property_body, 0},
    {dev::kMsgPortSetInit, sizeof(dev::PortSetBody), port_set_body, 0},
    {dev::kMsgWriteDone, sizeof(dev::TransStreamInfo), stream_info_body, 0},
    {dev::kMsgReadDone, sizeof(dev::TransStreamInfo), stream_info_body, 0},
    // The one echo body that carries values is the property read's.
    {dev::kMsgEcho, sizeof(dev::PropertyBody), property_body, dev::kMsgGetProperty},
};

/* The decoder of a message's body, or nullptr when its bytes are shown. */
const MessageBody *body_decoder(uint32_t type, std::size_t len, bool written, uint32_t asked)
{
    for (const MessageBody &m : kMessageBodies)
        if (m.type == type && len >= m.len && (m.answers == 0 || (!written && asked == m.answers)))
            return &m;
    return nullptr;
}

/* What a recording of the pictures needs of the messages: where the last picture
 * request of the descriptor asked for the picture, and each camera's size once the
 * slave accepted or reported it. */
void follow_pictures(int fd, const dev::MsgHead &h, const uint8_t *body, std::size_t len, bool written, uint32_t asked)
{
    dev::PropertyBody p;
    if (written && h.u32MsgType == dev::kMsgGetPicture && len >= sizeof(dev::GetPicBody)) {
        dev::GetPicBody g;
        std::memcpy(&g, body, sizeof g);
        g_pic_phyaddr[fd].store(g.u64PhyAddr, std::memory_order_relaxed);
        g_pic_camera[fd].store(g.s32CamIdx, std::memory_order_relaxed);
    } else if (written && h.u32MsgType == dev::kMsgSetProperty && len >= sizeof p) {
        std::memcpy(&p, body, sizeof p);
        if (p.u32PropType == dev::kPropSize && (p.s32CamIdx == 0 || p.s32CamIdx == 1)) {
            g_size_width[fd].store(p.s32Value0, std::memory_order_relaxed);
            g_size_height[fd].store(p.s32Value1, std::memory_order_relaxed);
            g_size_camera[fd].store(p.s32CamIdx, std::memory_order_relaxed);
        }
    } else if (!written && h.u32MsgType == dev::kMsgEcho && h.s32RetVal == 0) {
        int32_t w = 0, ht = 0, cam = -1;
        if (asked == dev::kMsgSetProperty) {
            w = g_size_width[fd].load(std::memory_order_relaxed);
            ht = g_size_height[fd].load(std::memory_order_relaxed);
            cam = g_size_camera[fd].exchange(-1, std::memory_order_relaxed);
        } else if (asked == dev::kMsgGetProperty && len >= sizeof p) {
            std::memcpy(&p, body, sizeof p);
            if (p.u32PropType == dev::kPropSize) {
                w = p.s32Value0;
                ht = p.s32Value1;
                cam = p.s32CamIdx;
            }
        }
        if ((cam == 0 || cam == 1) && w > 0 && ht > 0) {
            g_cam_width[cam].store(w, std::memory_order_relaxed);
            g_cam_height[cam].store(ht, std::memory_order_relaxed);
        }
    }
}

/* The message of n bytes at p, one whole write or read of a message descriptor. */
void message(Ev &ev, int fd, const uint8_t *p, std::size_t n, bool written)
{
    if (n < sizeof(dev::MsgHead)) {
        ev.add_bytes("bytes", p, n);
        return;
    }
    dev::MsgHead h;
    std::memcpy(&h, p, sizeof h);
    const uint8_t *body = p + sizeof h;
    std::size_t len = n - sizeof h;
    ev.what = msg_type_name(h.u32MsgType);
    uint32_t asked = g_asked[fd].load(std::memory_order_relaxed);
    if (written)
        g_asked[fd].store(h.u32MsgType, std::memory_order_relaxed);
    follow_pictures(fd, h, body, len, written, asked);
    int32_t chip = conversation(ev, fd);
    ev.add("type", h.u32MsgType);
    ev.add("len", static_cast<int64_t>(len));
    if (h.u32MsgLen != len)
        ev.add("head_len", h.u32MsgLen);
    if (h.u32Target != static_cast<uint32_t>(chip - 1))
        ev.add("target", h.u32Target);
    ev.add("retval", h.s32RetVal);
    if (const MessageBody *m = body_decoder(h.u32MsgType, len, written, asked)) {
        m->decode(ev, body);
        return;
    }
    // Every byte up to the first 256: a body's zero bytes are part of the message.
    if (len)
        ev.add_raw("body", body, len < 256 ? len : 256);
}

/* ---- requests ---- */

struct Request {
    Dev dev;
    uint32_t code;
    Str name;
    // Decodes the record at arg; ok when the request did not fail.
    void (*decode)(Ev &, int fd, void *arg, bool ok);
};

void mcc_conn(Ev &ev, const dev::MccConnAttr &a)
{
    ev.add("target", a.s32TargetId);
    ev.add("port", a.s32PortId);
    ev.add("param", a.s32ConnParam);
}

void mcc_connect(Ev &ev, int fd, void *arg, bool ok)
{
    auto *a = static_cast<dev::MccConnAttr *>(arg);
    mcc_conn(ev, *a);
    if (ok && fd < kMaxFd) {
        g_port[fd].store(a->s32PortId, std::memory_order_relaxed);
        g_chip[fd].store(a->s32TargetId + 1, std::memory_order_relaxed);
    }
}

void mcc_probe(Ev &ev, int, void *arg, bool)
{
    ev.add("target", static_cast<dev::MccConnAttr *>(arg)->s32TargetId);
}

void mcc_remotes(Ev &ev, int, void *arg, bool ok)
{
    if (!ok)
        return;
    const int32_t *ids = static_cast<dev::MccConnAttr *>(arg)->s32RemoteId;
    int n = 0;
    while (n < dev::kMccMaxRemotes && ids[n] != -1)
        n++;
    ev.add_list("remotes", ev.text([&](Out &o) {
        o.put('[');
        for (int i = 0; i < n; i++) {
            if (i)
                o.put(',');
            o.dec(ids[i]);
        }
        o.put(']');
    }));
}

void mcc_default(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        mcc_conn(ev, *static_cast<dev::MccConnAttr *>(arg));
}

void dma_phyaddr(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add_hex("phyaddr", *static_cast<uint64_t *>(arg));
}

template <std::size_t N> void opaque_in(Ev &ev, int, void *arg, bool)
{
    ev.add_bytes("record", arg, N);
}

template <std::size_t N> void opaque_out(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add_bytes("record", arg, N);
}

void pciv_malloc(Ev &ev, int, void *arg, bool ok)
{
    auto *m = static_cast<dev::PcivMalloc *>(arg);
    ev.add("size", m->u32Size);
    if (ok)
        ev.add_hex("phyaddr", m->u64PhyAddr);
}

void pciv_free(Ev &ev, int, void *arg, bool)
{
    ev.add_hex("phyaddr", *static_cast<uint64_t *>(arg));
}

void pciv_malloc_chn(Ev &ev, int, void *arg, bool ok)
{
    auto *m = static_cast<dev::PcivMallocChnBuf *>(arg);
    ev.add("channel", m->s32ChnId);
    ev.add("index", m->u32Index);
    ev.add("size", m->u32Size);
    if (ok)
        ev.add_hex("phyaddr", m->u64PhyAddr);
}

void pciv_free_chn(Ev &ev, int, void *arg, bool)
{
    ev.add("index", *static_cast<uint32_t *>(arg));
}

void pciv_base_window(Ev &ev, int, void *arg, bool ok)
{
    auto *w = static_cast<dev::PcivBaseWin *>(arg);
    ev.add("chip", w->s32PciDevId);
    if (!ok)
        return;
    ev.add_hex("np", w->u64NpWinAddr);
    ev.add_hex("pf", w->u64PfWinAddr);
    ev.add_hex("cfg", w->u64CfgWinAddr);
}

void pciv_local_id(Ev &ev, int, void *arg, bool ok)
{
    if (ok)
        ev.add("id", *static_cast<int32_t *>(arg));
}

void pciv_dma_task(Ev &ev, int, void *arg, bool)
{
    static constexpr Str kSrc[] = {"src0", "src1", "src2", "src3"};
    static constexpr Str kDst[] = {"dst0", "dst1", "dst2", "dst3"};
    static constexpr Str kLen[] = {"len0", "len1", "len2", "len3"};
    auto *t = static_cast<dev::PcivDmaTask *>(arg);
    ev.add("segs", t->u32SegNum);
    ev.add_hex("flag", t->u32Flag);
    if (!t->pstSegList)
        return;
    const auto *segs = reinterpret_cast<const dev::PcivDmaSeg *>(static_cast<uintptr_t>(t->pstSegList));
    uint32_t shown = t->u32SegNum < 4 ? t->u32SegNum : 4;
    for (uint32_t i = 0; i < shown; i++) {
        ev.add_hex(kSrc[i], segs[i].u64SrcPhyAddr);
        ev.add_hex(kDst[i], segs[i].u64DstPhyAddr);
        ev.add(kLen[i], segs[i].u32SegLen);
    }
}

// The request's name is the device contract's.
#define REQ(d, code, decode) \
    Request \
    { \
        d, dev::code, dev::request_name(static_cast<dev::Device>(d), dev::code), decode \
    }

constexpr Request kRequests[] = {
    REQ(kMcc, kMccConnect, mcc_connect),
    REQ(kMcc, kMccProbeTarget, mcc_probe),
    REQ(kMcc, kMccQueryLocal, nullptr),
    REQ(kMcc, kMccQueryRemotes, mcc_remotes),
    REQ(kMcc, kMccDefaultAttr, mcc_default),
    REQ(kDma, kDmaGetPhyAddr, dma_phyaddr),
    REQ(kPciv, kPcivCreate, opaque_in<sizeof(dev::PcivChnAttr)>),
    REQ(kPciv, kPcivDestroy, nullptr),
    REQ(kPciv, kPcivSetAttr, opaque_in<sizeof(dev::PcivChnAttr)>),
    REQ(kPciv, kPcivGetAttr, opaque_out<sizeof(dev::PcivChnAttr)>),
    REQ(kPciv, kPcivStart, nullptr),
    REQ(kPciv, kPcivStop, nullptr),
    REQ(kPciv, kPcivMalloc, pciv_malloc),
    REQ(kPciv, kPcivFree, pciv_free),
    REQ(kPciv, kPcivMallocChnBuf, pciv_malloc_chn),
    REQ(kPciv, kPcivFreeChnBuf, pciv_free_chn),
    REQ(kPciv, kPcivGetBaseWindow, pciv_base_window),
    REQ(kPciv, kPcivGetLocalId, pciv_local_id),
    REQ(kPciv, kPcivEnumChip, opaque_out<sizeof(dev::PcivChipList)>),
    REQ(kPciv, kPcivDmaTask, pciv_dma_task),
    REQ(kPciv, kPcivWinVbCreate, opaque_in<sizeof(dev::PcivWinVbRec)>),
    REQ(kPciv, kPcivWinVbDestroy, nullptr),
    REQ(kPciv, kPcivShow, nullptr),
    REQ(kPciv, kPcivHide, nullptr),
    REQ(kPciv, kPcivSetPreProc, opaque_in<sizeof(dev::PcivPreProcRec)>),
    REQ(kPciv, kPcivGetPreProc, opaque_out<sizeof(dev::PcivPreProcRec)>),
};

/* ---- what each overridden call writes; errno is the call's on return ---- */

Str open_flags(Ev &ev, int flags)
{
    return ev.text([&](Out &o) {
        int acc = flags & O_ACCMODE;
        o.put(acc == O_RDONLY ? Str("O_RDONLY") : acc == O_WRONLY ? Str("O_WRONLY") : Str("O_RDWR"));
        int rest = flags & ~O_ACCMODE;
        if (rest & O_CLOEXEC)
            o.put(Str("|O_CLOEXEC"));
        if (rest & O_NONBLOCK)
            o.put(Str("|O_NONBLOCK"));
        rest &= ~(O_CLOEXEC | O_NONBLOCK);
        if (rest) {
            o.put('|');
            o.hex(static_cast<unsigned>(rest));
        }
    });
}

/* Fills the event of an ioctl of a known request from its record. */
void known_request(Ev &ev, const Request &q, int fd, void *arg, bool readable, bool ok)
{
    ev.what = q.name;
    if (q.decode && readable)
        q.decode(ev, fd, arg, ok);
    else if (q.decode)
        ev.add_hex("arg", reinterpret_cast<uintptr_t>(arg));
}

Str prot_text(Ev &ev, int prot)
{
    return ev.text([&](Out &o) {
        if (prot == PROT_NONE) {
            o.put(Str("PROT_NONE"));
            return;
        }
        bool first = true;
        auto flag = [&](int bit, Str name) {
            if (!(prot & bit))
                return;
            if (!first)
                o.put('|');
            o.put(name);
            first = false;
            prot &= ~bit;
        };
        flag(PROT_READ, "PROT_READ");
        flag(PROT_WRITE, "PROT_WRITE");
        flag(PROT_EXEC, "PROT_EXEC");
        if (prot) {
            if (!first)
                o.put('|');
            o.hex(static_cast<unsigned>(prot));
        }
    });
}

Str map_flags(Ev &ev, int flags)
{
    return ev.text([&](Out &o) {
        int type = flags & MAP_TYPE;
        o.put(type == MAP_SHARED ? Str("MAP_SHARED") : type == MAP_PRIVATE ? Str("MAP_PRIVATE") : Str("MAP_TYPE?"));
        int rest = flags & ~MAP_TYPE;
        if (rest & MAP_FIXED)
            o.put(Str("|MAP_FIXED"));
        if (rest & MAP_POPULATE)
            o.put(Str("|MAP_POPULATE"));
        rest &= ~(MAP_FIXED | MAP_POPULATE);
        if (rest) {
            o.put('|');
            o.hex(static_cast<unsigned>(rest));
        }
    });
}

} // namespace

Dev dev_of_fd(int fd)
{
    return fd >= 0 && fd < kMaxFd ? static_cast<Dev>(g_dev[fd].load(std::memory_order_acquire)) : kNone;
}

Dev dev_of_path(const char *path)
{
    return static_cast<Dev>(dev::device_of_path(path));
}

Ev::Ev(Dev d, int descriptor, Str c)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    time_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    tid = syscall(SYS_gettid);
    dev = kDevName[d];
    fd = descriptor;
    call = c;
}

void Ev::add_hex(Str key, uint64_t v)
{
    add(key, text([&](Out &o) { o.hex(v); }));
}

void Ev::add_bytes(Str key, const void *p, std::size_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    while (len && b[len - 1] == 0)
        len--;
    if (!len)
        add(key, Str("0", 1));
    else
        add_raw(key, p, len);
}

void Ev::add_raw(Str key, const void *p, std::size_t len)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    add(key, text([&](Out &o) {
            for (std::size_t i = 0; i < len; i++) {
                o.put("0123456789abcdef"[b[i] >> 4]);
                o.put("0123456789abcdef"[b[i] & 0xf]);
            }
        }));
}

void Ev::result(long r, int e)
{
    ret = Value{true, r, Str()};
    if (r < 0 && e) {
        err = e;
        const char *name = strerrorname_np(e);
        err_name = name ? Str(name) : Str();
    }
}

void open_event(Ev &ev, const char *path, int flags, int r, int e)
{
    ev.what = Str(path);
    ev.add("flags", open_flags(ev, flags));
    ev.result(r, e);
}

void close_event(Ev &ev, int r, int e)
{
    ev.result(r, e);
}

void transfer_event(Ev &ev, int fd, const void *buf, std::size_t n, ssize_t r, int e)
{
    bool written = ev.call == Str("write");
    if (ev.dev == kDevName[kMcc] && r > 0) {
        message(ev, fd, static_cast<const uint8_t *>(buf), static_cast<std::size_t>(r), written);
        if (!written && g_raw.load(std::memory_order_relaxed))
            ev.add_raw("_data", buf, static_cast<std::size_t>(r));
    } else {
        ev.add("count", static_cast<int64_t>(n));
    }
    ev.result(r, e);
}

void ioctl_event(Ev &ev, int fd, unsigned long request, void *arg, int r, int e)
{
    Dev d = dev_of_fd(fd);
    const Request *known = nullptr;
    for (const Request &q : kRequests)
        if (q.dev == d && q.code == static_cast<uint32_t>(request))
            known = &q;
    // A record the driver could not reach is not ours to read either.
    bool readable = arg && !(r == -1 && e == EFAULT);
    if (known) {
        known_request(ev, *known, fd, arg, readable, r != -1);
    } else {
        ev.what = ev.text([&](Out &o) { o.hex(request); });
        ev.add_hex("arg", reinterpret_cast<uintptr_t>(arg));
    }
    std::size_t size = _IOC_SIZE(static_cast<uint32_t>(request));
    if (g_raw.load(std::memory_order_relaxed) && readable && r != -1 && size && size <= 1024)
        ev.add_raw("_out", arg, size);
    ev.result(r, e);
}

void mmap_event(Ev &ev, void *addr, std::size_t len, int prot, int flags, int64_t off, void *r, int e)
{
    if (addr)
        ev.add_hex("addr", reinterpret_cast<uintptr_t>(addr));
    ev.add("len", static_cast<int64_t>(len));
    ev.add("prot", prot_text(ev, prot));
    ev.add("flags", map_flags(ev, flags));
    ev.add("offset", off);
    if (r == MAP_FAILED)
        ev.result(-1, e);
    else
        ev.ret = Value{false, 0, ev.text([&](Out &o) { o.hex(reinterpret_cast<uintptr_t>(r)); })};
}

void dup_event(Ev &ev, int cmd, long arg, int r, int e)
{
    if (ev.call == Str("dup3")) {
        ev.add("flags", (arg & O_CLOEXEC) ? Str("O_CLOEXEC") : Str("0", 1));
    } else if (ev.call == Str("fcntl")) {
        ev.what = cmd == F_DUPFD_CLOEXEC ? Str("F_DUPFD_CLOEXEC") : Str("F_DUPFD");
        ev.add("min", arg);
    }
    ev.result(r, e);
}

void asked(Ev &ev)
{
    ev.ret = Value{false, 0, Str("?", 1)};
    ev.err = 0;
    ev.err_name = Str();
}

void transfer_asked_event(Ev &ev, int fd, std::size_t n)
{
    if (ev.dev == kDevName[kMcc])
        conversation(ev, fd);
    ev.add("count", static_cast<int64_t>(n));
    asked(ev);
}

void ioctl_asked_event(Ev &ev, int fd, unsigned long request, void *arg)
{
    Dev d = dev_of_fd(fd);
    ev.what = Str();
    for (const Request &q : kRequests)
        if (q.dev == d && q.code == static_cast<uint32_t>(request))
            ev.what = q.name;
    if (!ev.what.n)
        ev.what = ev.text([&](Out &o) { o.hex(request); });
    ev.add_hex("arg", reinterpret_cast<uintptr_t>(arg));
    asked(ev);
}

bool picture_echo(int fd, const void *buf, std::size_t n, PictureAsked &asked, int32_t &pitch)
{
    if (fd < 0 || fd >= kMaxFd || n < sizeof(dev::MsgHead) ||
        g_asked[fd].load(std::memory_order_relaxed) != dev::kMsgGetPicture)
        return false;
    dev::MsgHead h;
    std::memcpy(&h, buf, sizeof h);
    if (h.u32MsgType != dev::kMsgEcho || h.s32RetVal <= 0)
        return false;
    pitch = h.s32RetVal;
    asked.phyaddr = g_pic_phyaddr[fd].load(std::memory_order_relaxed);
    asked.camera = g_pic_camera[fd].load(std::memory_order_relaxed);
    int c = asked.camera == 1 ? 1 : 0;
    asked.width = g_cam_width[c].load(std::memory_order_relaxed);
    asked.height = g_cam_height[c].load(std::memory_order_relaxed);
    return true;
}

void note_open(int fd, Dev d)
{
    if (fd < 0 || fd >= kMaxFd)
        return;
    g_chip[fd].store(0, std::memory_order_relaxed);
    g_asked[fd].store(0, std::memory_order_relaxed);
    g_dev[fd].store(d, std::memory_order_release);
}

void note_dup(int from, int to)
{
    if (from < 0 || from >= kMaxFd || to < 0 || to >= kMaxFd || from == to)
        return;
    auto copy = [&](auto &table) {
        table[to].store(table[from].load(std::memory_order_relaxed), std::memory_order_relaxed);
    };
    copy(g_chip);
    copy(g_port);
    copy(g_asked);
    copy(g_pic_phyaddr);
    copy(g_pic_camera);
    copy(g_size_width);
    copy(g_size_height);
    copy(g_size_camera);
    g_dev[to].store(g_dev[from].load(std::memory_order_acquire), std::memory_order_release);
}

Dev forget(int fd)
{
    if (fd < 0 || fd >= kMaxFd)
        return kNone;
    Dev d = static_cast<Dev>(g_dev[fd].exchange(kNone, std::memory_order_acq_rel));
    if (d)
        g_chip[fd].store(0, std::memory_order_relaxed);
    return d;
}

} // namespace zktrace
