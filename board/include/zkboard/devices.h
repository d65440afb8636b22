/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device contract as the virtual board plays it: the device paths, the
 * request codes and records of the three devices, the message header, the
 * message types by name with the bodies that carry values, the camera property
 * numbers and the limits. The board's device emulation, its driver model, the
 * slave firmware, the board's tests and the trace's decoder all take these facts
 * from here.
 *
 * Written from the devices' own tables, not taken from the library's headers:
 * the board checks the library's encoding instead of repeating it. Every code
 * is pinned to its number and every record to its layout below.
 */
#ifndef ZKBOARD_DEVICES_H
#define ZKBOARD_DEVICES_H

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace zkboard::dev {

/* ---- the devices ---- */

enum Device : uint8_t { kNoDevice = 0, kMcc, kPcieDma, kPciv };

inline constexpr char kMccPath[] = "/dev/mcc_userdev";
inline constexpr char kPcieDmaPath[] = "/dev/pcie_dma";
inline constexpr char kPcivPath[] = "/dev/pciv";

/* The device of an exact path, or kNoDevice. */
constexpr Device device_of_path(const char *path)
{
    auto same = [](const char *a, const char *b) {
        while (*a && *a == *b)
            a++, b++;
        return *a == *b;
    };
    if (path == nullptr)
        return kNoDevice;
    if (same(path, kMccPath))
        return kMcc;
    if (same(path, kPcieDmaPath))
        return kPcieDma;
    if (same(path, kPcivPath))
        return kPciv;
    return kNoDevice;
}

/* ---- the inter-chip message device (/dev/mcc_userdev), ioctl type 'M' ---- */

struct MccConnAttr {
    int32_t s32TargetId;
    int32_t s32PortId;
    int32_t s32ConnParam;
    int32_t s32RemoteId[31]; // ended by the first -1; the host reads at most 30
};
static_assert(sizeof(MccConnAttr) == 136 && offsetof(MccConnAttr, s32PortId) == 4 &&
              offsetof(MccConnAttr, s32ConnParam) == 8 && offsetof(MccConnAttr, s32RemoteId) == 12);

inline constexpr uint32_t kMccConnect = _IOW('M', 1, MccConnAttr);
inline constexpr uint32_t kMccProbeTarget = _IOW('M', 2, MccConnAttr);
inline constexpr uint32_t kMccQueryLocal = _IOW('M', 4, MccConnAttr);
inline constexpr uint32_t kMccQueryRemotes = _IOW('M', 5, MccConnAttr);
inline constexpr uint32_t kMccDefaultAttr = _IOW('M', 6, MccConnAttr);
static_assert(kMccConnect == 0x40884D01u && kMccProbeTarget == 0x40884D02u && kMccQueryLocal == 0x40884D04u &&
              kMccQueryRemotes == 0x40884D05u && kMccDefaultAttr == 0x40884D06u);

/* The connect parameter of a message port; the host reads at most this many remote ids. */
inline constexpr int32_t kMccMessagePortParam = 2;
inline constexpr int kMccMaxRemotes = 30;
/* The port word that DEFAULT_ATTR leaves in a record (the rest is 0, the remote list -1). */
inline constexpr int32_t kMccDefaultPort = 1024;

/* ---- the host DMA-buffer device (/dev/pcie_dma), ioctl type 'D' ---- */

inline constexpr uint32_t kDmaGetPhyAddr = _IOW('D', 1, uint64_t);
static_assert(kDmaGetPhyAddr == 0x40084401u);

/* What the camera library maps of the frame buffer: the largest picture
 * (pitch x height x 3/2) it can take; the throughput test maps half of it. */
inline constexpr std::size_t kHostFrameBytes = 24883200;
inline constexpr std::size_t kTestModeFrameBytes = 12441600;

/* ---- messages ---- */

struct MsgHead {
    uint32_t u32Target;
    uint32_t u32MsgType;
    uint32_t u32MsgLen;
    int32_t s32RetVal;
};
static_assert(sizeof(MsgHead) == 16 && offsetof(MsgHead, u32MsgType) == 4 && offsetof(MsgHead, u32MsgLen) == 8 &&
              offsetof(MsgHead, s32RetVal) == 12);

inline constexpr std::size_t kMsgHeadSize = sizeof(MsgHead);
inline constexpr std::size_t kMsgMaxBody = 1036; // a body sent is shorter than this
inline constexpr std::size_t kMsgMaxSize = kMsgHeadSize + kMsgMaxBody;
static_assert(kMsgMaxSize == 1052);

/* The slave's control port, and the stream ports the host announces. */
inline constexpr int kControlPort = 100;
inline constexpr int kStreamPortFirst = 101;
inline constexpr int kStreamPortLast = 358;

enum MsgType : uint32_t {
    kMsgWriteDone = 18,   // ring transfer: a region written
    kMsgReadDone = 19,    // ring transfer: a region released
    kMsgPortSetInit = 22, // the stream port set announced
    kMsgPortSetExit = 23, // the stream port set withdrawn
    kMsgGetPicture = 28,
    kMsgStopPicture = 29,
    kMsgSetProperty = 30,
    kMsgGetProperty = 31,
    kMsgCtrlC = 32, // the interrupt notice
    kMsgEcho = 33,  // the slave's one reply to every request on the control port
};

/* The message types by the names the library gives them (fixed texts: a trace shows
 * them, "…_PORG" included). */
struct MsgTypeName {
    MsgType type;
    const char *name;
};
inline constexpr MsgTypeName kMsgTypes[] = {
    {kMsgWriteDone, "PCIV_TRANS_MSG_WRITE_DONE"},
    {kMsgReadDone, "PCIV_TRANS_MSG_READ_DONE"},
    {kMsgPortSetInit, "SAMPLE_PCIV_MSG_INIT_MSG_PORG"},
    {kMsgPortSetExit, "SAMPLE_PCIV_MSG_EXIT_MSG_PORG"},
    {kMsgGetPicture, "SAMPLE_PCIV_MSG_GETPIC_FROM_HOST"},
    {kMsgStopPicture, "SAMPLE_PCIV_MSG_STOP_GETPIC"},
    {kMsgSetProperty, "SAMPLE_PCIV_MSG_SET_CAMERA_PROPERTY"},
    {kMsgGetProperty, "SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY"},
    {kMsgCtrlC, "SAMPLE_PCIV_MSG_CTRL_C"},
    {kMsgEcho, "SAMPLE_PCIV_MSG_ECHO"},
};
/* The library's name of a message type, or nullptr for a type not in the table. */
constexpr const char *msg_type_name(uint32_t type)
{
    for (const MsgTypeName &t : kMsgTypes)
        if (t.type == type)
            return t.name;
    return nullptr;
}

/* Bodies as they travel, little-endian like the host. */
struct GetPicBody { // kMsgGetPicture, kMsgStopPicture
    uint64_t u64PhyAddr;
    int32_t s32CamIdx;
    uint32_t u32Reserved;
};
struct PropertyBody { // kMsgSetProperty, kMsgGetProperty and the echo of a get
    int32_t s32CamIdx;
    uint32_t u32PropType;
    int32_t s32Value0;
    int32_t s32Value1;
};
inline constexpr int kVdecChannels = 128;
struct PortSetBody { // kMsgPortSetInit
    int32_t s32VencPortA;
    int32_t s32VencPortB;
    int32_t s32VdecPortA[kVdecChannels];
    int32_t s32VdecPortB[kVdecChannels];
};
struct TransStreamInfo { // kMsgWriteDone, kMsgReadDone
    uint32_t u32Start;
    uint32_t u32End;
    uint32_t u32Seq;
};
static_assert(sizeof(GetPicBody) == 16 && offsetof(GetPicBody, s32CamIdx) == 8);
static_assert(sizeof(PropertyBody) == 16 && offsetof(PropertyBody, s32Value0) == 8);
static_assert(sizeof(PortSetBody) == 1032 && offsetof(PortSetBody, s32VdecPortA) == 8 &&
              offsetof(PortSetBody, s32VdecPortB) == 520);
static_assert(sizeof(TransStreamInfo) == 12 && offsetof(TransStreamInfo, u32Seq) == 8);

/* ---- cameras ---- */

inline constexpr int kCameraSlots = 25;
/* The size of cameras 0 and 1 before any is set: the slave's and the host's alike. */
inline constexpr int32_t kCameraDefaultWidth = 1280;
inline constexpr int32_t kCameraDefaultHeight = 720;
/* Property numbers: the size and the value are the slave's; 3 and 5 the host answers alone. */
inline constexpr uint32_t kPropSize = 1;
inline constexpr uint32_t kPropValue = 2;
inline constexpr uint32_t kPropFixed3 = 3;
inline constexpr uint32_t kPropFixed5 = 5;

/* ---- the PCIV media driver (/dev/pciv), ioctl type 'C' ---- */

inline constexpr int kPcivChannels = 128;
inline constexpr int32_t kPcivErrDmaBusy = static_cast<int32_t>(0xA01A8012u);

struct PcivChnAttr {
    uint8_t au8Data[192];
};
struct PcivMalloc {
    uint64_t u64PhyAddr;
    uint32_t u32Size;
    uint32_t u32Reserved;
};
struct PcivMallocChnBuf {
    int32_t s32ChnId;
    uint32_t u32Index;
    uint64_t u64PhyAddr;
    uint32_t u32Size;
    uint32_t u32Reserved;
};
struct PcivBaseWin {
    int32_t s32PciDevId;
    uint32_t u32Reserved;
    uint64_t u64NpWinAddr;
    uint64_t u64PfWinAddr;
    uint64_t u64CfgWinAddr;
    uint64_t u64Reserved;
};
// The inside is the driver's; the board's model writes a count, then the ids.
struct PcivChipList {
    uint32_t u32ChipNum;
    int32_t as32ChipId[31];
};
struct PcivDmaTask {
    uint32_t u32SegNum;
    uint32_t u32Flag;
    uint64_t pstSegList; // process address of the first segment
};
struct PcivDmaSeg {
    uint64_t u64SrcPhyAddr;
    uint64_t u64DstPhyAddr;
    uint32_t u32SegLen;
    uint32_t u32Reserved;
};
struct PcivWinVbRec {
    uint8_t au8Data[68];
};
struct PcivPreProcRec {
    uint8_t au8Data[8];
};

static_assert(sizeof(PcivChnAttr) == 192);
static_assert(sizeof(PcivMalloc) == 16 && offsetof(PcivMalloc, u32Size) == 8);
static_assert(sizeof(PcivMallocChnBuf) == 24 && offsetof(PcivMallocChnBuf, u32Index) == 4 &&
              offsetof(PcivMallocChnBuf, u64PhyAddr) == 8 && offsetof(PcivMallocChnBuf, u32Size) == 16);
static_assert(sizeof(PcivBaseWin) == 40 && offsetof(PcivBaseWin, u64NpWinAddr) == 8 &&
              offsetof(PcivBaseWin, u64PfWinAddr) == 16 && offsetof(PcivBaseWin, u64CfgWinAddr) == 24);
static_assert(sizeof(PcivChipList) == 128);
static_assert(sizeof(PcivDmaTask) == 16 && offsetof(PcivDmaTask, pstSegList) == 8);
static_assert(sizeof(PcivDmaSeg) == 24 && offsetof(PcivDmaSeg, u64DstPhyAddr) == 8 &&
              offsetof(PcivDmaSeg, u32SegLen) == 16);
static_assert(sizeof(PcivWinVbRec) == 68);
static_assert(sizeof(PcivPreProcRec) == 8);

inline constexpr uint32_t kPcivCreate = _IOW('C', 0, PcivChnAttr);
inline constexpr uint32_t kPcivDestroy = _IO('C', 1);
inline constexpr uint32_t kPcivSetAttr = _IOW('C', 2, PcivChnAttr);
inline constexpr uint32_t kPcivGetAttr = _IOR('C', 3, PcivChnAttr);
inline constexpr uint32_t kPcivStart = _IO('C', 4);
inline constexpr uint32_t kPcivStop = _IO('C', 5);
inline constexpr uint32_t kPcivMalloc = _IOWR('C', 6, PcivMalloc);
inline constexpr uint32_t kPcivFree = _IOW('C', 7, uint64_t);
inline constexpr uint32_t kPcivMallocChnBuf = _IOWR('C', 8, PcivMallocChnBuf);
inline constexpr uint32_t kPcivFreeChnBuf = _IOW('C', 9, uint32_t);
inline constexpr uint32_t kPcivGetBaseWindow = _IOWR('C', 11, PcivBaseWin);
inline constexpr uint32_t kPcivGetLocalId = _IOR('C', 12, int32_t);
inline constexpr uint32_t kPcivEnumChip = _IOR('C', 13, PcivChipList);
inline constexpr uint32_t kPcivDmaTask = _IOW('C', 14, PcivDmaTask);
inline constexpr uint32_t kPcivWinVbCreate = _IOW('C', 16, PcivWinVbRec);
inline constexpr uint32_t kPcivWinVbDestroy = _IO('C', 17);
inline constexpr uint32_t kPcivShow = _IO('C', 18);
inline constexpr uint32_t kPcivHide = _IO('C', 19);
inline constexpr uint32_t kPcivSetPreProc = _IOW('C', 20, PcivPreProcRec);
inline constexpr uint32_t kPcivGetPreProc = _IOR('C', 21, PcivPreProcRec);

static_assert(kPcivCreate == 0x40C04300u && kPcivDestroy == 0x00004301u && kPcivSetAttr == 0x40C04302u &&
              kPcivGetAttr == 0x80C04303u && kPcivStart == 0x00004304u && kPcivStop == 0x00004305u);
static_assert(kPcivMalloc == 0xC0104306u && kPcivFree == 0x40084307u && kPcivMallocChnBuf == 0xC0184308u &&
              kPcivFreeChnBuf == 0x40044309u);
static_assert(kPcivGetBaseWindow == 0xC028430Bu && kPcivGetLocalId == 0x8004430Cu && kPcivEnumChip == 0x8080430Du &&
              kPcivDmaTask == 0x4010430Eu);
static_assert(kPcivWinVbCreate == 0x40444310u && kPcivWinVbDestroy == 0x00004311u && kPcivShow == 0x00004312u &&
              kPcivHide == 0x00004313u && kPcivSetPreProc == 0x40084314u && kPcivGetPreProc == 0x80084315u);

/* ---- every request, by device and by the name the library gives it ---- */

struct RequestName {
    Device dev;
    uint32_t code;
    const char *name;
};
inline constexpr RequestName kRequests[] = {
    {kMcc, kMccConnect, "ZK_MCC_IOC_CONNECT"},
    {kMcc, kMccProbeTarget, "ZK_MCC_IOC_PROBE_TARGET"},
    {kMcc, kMccQueryLocal, "ZK_MCC_IOC_QUERY_LOCAL"},
    {kMcc, kMccQueryRemotes, "ZK_MCC_IOC_QUERY_REMOTES"},
    {kMcc, kMccDefaultAttr, "ZK_MCC_IOC_DEFAULT_ATTR"},
    {kPcieDma, kDmaGetPhyAddr, "PCIE_DMA_IOC_GET_PHYADDR"},
    {kPciv, kPcivCreate, "PCIV_IOC_CREATE"},
    {kPciv, kPcivDestroy, "PCIV_IOC_DESTROY"},
    {kPciv, kPcivSetAttr, "PCIV_IOC_SET_ATTR"},
    {kPciv, kPcivGetAttr, "PCIV_IOC_GET_ATTR"},
    {kPciv, kPcivStart, "PCIV_IOC_START"},
    {kPciv, kPcivStop, "PCIV_IOC_STOP"},
    {kPciv, kPcivMalloc, "PCIV_IOC_MALLOC"},
    {kPciv, kPcivFree, "PCIV_IOC_FREE"},
    {kPciv, kPcivMallocChnBuf, "PCIV_IOC_MALLOC_CHN_BUF"},
    {kPciv, kPcivFreeChnBuf, "PCIV_IOC_FREE_CHN_BUF"},
    {kPciv, kPcivGetBaseWindow, "PCIV_IOC_GET_BASE_WINDOW"},
    {kPciv, kPcivGetLocalId, "PCIV_IOC_GET_LOCAL_ID"},
    {kPciv, kPcivEnumChip, "PCIV_IOC_ENUM_CHIP"},
    {kPciv, kPcivDmaTask, "PCIV_IOC_DMA_TASK"},
    {kPciv, kPcivWinVbCreate, "PCIV_IOC_WINVB_CREATE"},
    {kPciv, kPcivWinVbDestroy, "PCIV_IOC_WINVB_DESTROY"},
    {kPciv, kPcivShow, "PCIV_IOC_SHOW"},
    {kPciv, kPcivHide, "PCIV_IOC_HIDE"},
    {kPciv, kPcivSetPreProc, "PCIV_IOC_SET_PREPROC_CFG"},
    {kPciv, kPcivGetPreProc, "PCIV_IOC_GET_PREPROC_CFG"},
};
/* The library's name of a request of a device, or nullptr for one not in the table. */
constexpr const char *request_name(Device dev, uint32_t code)
{
    for (const RequestName &r : kRequests)
        if (r.dev == dev && r.code == code)
            return r.name;
    return nullptr;
}

} // namespace zkboard::dev

#endif /* ZKBOARD_DEVICES_H */
