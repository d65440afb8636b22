/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * PCIV media driver interface: one function per request of the kernel's
 * PCIV driver ("/dev/pciv"), its request records and request codes, and
 * batch operations that obtain or give back several driver buffers at once.
 *
 * Every function opens the device on first use, one descriptor per channel
 * (entry 0 of g_s32PcivFd also carries the device-wide requests), repeats a
 * request that a signal interrupted, and returns the driver's result
 * unchanged, or one of the PCIV_ERR_ codes below, or -1 for a failed request
 * (after "Ioctl Error" on standard error and a "Func:" line on standard
 * output). Records stay the caller's; nothing is kept after a call returns.
 * Any thread may call any function.
 */
#ifndef ZK_MPI_PCIV_H
#define ZK_MPI_PCIV_H

#include <stddef.h>
#include <stdint.h>

#include <linux/ioctl.h>

#include "zk_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Device node of the PCIV media driver. */
#define ZK_PCIV_DEV_PATH "/dev/pciv"

/* Channels 0..127; a channel argument is refused when above 127 as unsigned. */
#define PCIV_MAX_CHN_NUM 128
/* A channel holds at most this many buffers (indexes 0..15). */
#define PCIV_MAX_CHN_BUF 16

/* Results of the interface's own (the first four) and the driver's busy DMA engine. */
#define PCIV_ERR_BAD_CHANNEL ((int32_t)0xA01A8002u) /* channel above 127 as unsigned */
#define PCIV_ERR_BAD_PARAM ((int32_t)0xA01A8003u)   /* size or count out of range */
#define PCIV_ERR_NULL_ARG ((int32_t)0xA01A8006u)    /* a required pointer is null */
#define PCIV_ERR_DEV_OPEN ((int32_t)0xA01A8010u)    /* "/dev/pciv" cannot be opened */
#define PCIV_ERR_DMA_BUSY ((int32_t)0xA01A8012u)    /* DMA engine busy, task not taken */

/* Channel attributes; their inside is the driver's. */
typedef struct {
    uint8_t au8Data[192];
} PCIV_CHN_ATTR_S;

/* The chips that the driver knows; the inside is the driver's. */
typedef struct {
    uint8_t au8Data[128];
} PCIV_CHIPLIST_S;

/* Window buffer set-up; the inside is the driver's. */
typedef struct {
    uint8_t au8Data[68];
} PCIV_WINVB_REC_S;

/* A channel's pre-processing configuration; the inside is the driver's. */
typedef struct {
    uint8_t au8Data[8];
} PCIV_PREPROC_REC_S;

/* One copy of a DMA task; the segments of a task follow each other without gaps. */
typedef struct {
    uint64_t u64SrcPhyAddr; /* bus address the bytes are copied from */
    uint64_t u64DstPhyAddr; /* bus address the bytes are copied to */
    uint32_t u32SegLen;     /* bytes to copy */
    uint32_t u32Reserved;
} PCIV_DMA_SEG_S;

/* A DMA task, built by the caller and read by the driver. */
typedef struct {
    uint32_t u32SegNum;         /* segments at pstSegList */
    uint32_t u32Flag;           /* the driver's flag word, passed on unchanged */
    PCIV_DMA_SEG_S *pstSegList; /* first segment; must not be null */
} PCIV_DMA_TASK_S;

/* The base windows of a chip: s32PciDevId in, the window addresses out. */
typedef struct {
    int32_t s32PciDevId;
    uint32_t u32Reserved;
    uint64_t u64NpWinAddr;
    uint64_t u64PfWinAddr;
    uint64_t u64CfgWinAddr;
    uint64_t u64Reserved;
} PCIV_BASE_WIN_S;

/* A device-wide buffer request: u32Size in, u64PhyAddr out. */
typedef struct {
    uint64_t u64PhyAddr;
    uint32_t u32Size;
    uint32_t u32Reserved;
} PCIV_MALLOC_S;

/* A channel buffer request: channel, index and size in, u64PhyAddr out. */
typedef struct {
    int32_t s32ChnId;
    uint32_t u32Index;
    uint64_t u64PhyAddr;
    uint32_t u32Size;
    uint32_t u32Reserved;
} PCIV_MALLOC_CHN_BUF_S;

/* Requests of the driver (type letter 'C'). Numbers 10 and 15 are not issued. */
#define PCIV_IOC_MAGIC 'C'
#define PCIV_IOC_CREATE _IOW(PCIV_IOC_MAGIC, 0, PCIV_CHN_ATTR_S)
#define PCIV_IOC_DESTROY _IO(PCIV_IOC_MAGIC, 1)
#define PCIV_IOC_SET_ATTR _IOW(PCIV_IOC_MAGIC, 2, PCIV_CHN_ATTR_S)
#define PCIV_IOC_GET_ATTR _IOR(PCIV_IOC_MAGIC, 3, PCIV_CHN_ATTR_S)
#define PCIV_IOC_START _IO(PCIV_IOC_MAGIC, 4)
#define PCIV_IOC_STOP _IO(PCIV_IOC_MAGIC, 5)
#define PCIV_IOC_MALLOC _IOWR(PCIV_IOC_MAGIC, 6, PCIV_MALLOC_S)
#define PCIV_IOC_FREE _IOW(PCIV_IOC_MAGIC, 7, uint64_t)
#define PCIV_IOC_MALLOC_CHN_BUF _IOWR(PCIV_IOC_MAGIC, 8, PCIV_MALLOC_CHN_BUF_S)
#define PCIV_IOC_FREE_CHN_BUF _IOW(PCIV_IOC_MAGIC, 9, uint32_t)
#define PCIV_IOC_GET_BASE_WINDOW _IOWR(PCIV_IOC_MAGIC, 11, PCIV_BASE_WIN_S)
#define PCIV_IOC_GET_LOCAL_ID _IOR(PCIV_IOC_MAGIC, 12, int32_t)
#define PCIV_IOC_ENUM_CHIP _IOR(PCIV_IOC_MAGIC, 13, PCIV_CHIPLIST_S)
#define PCIV_IOC_DMA_TASK _IOW(PCIV_IOC_MAGIC, 14, PCIV_DMA_TASK_S)
#define PCIV_IOC_WINVB_CREATE _IOW(PCIV_IOC_MAGIC, 16, PCIV_WINVB_REC_S)
#define PCIV_IOC_WINVB_DESTROY _IO(PCIV_IOC_MAGIC, 17)
#define PCIV_IOC_SHOW _IO(PCIV_IOC_MAGIC, 18)
#define PCIV_IOC_HIDE _IO(PCIV_IOC_MAGIC, 19)
#define PCIV_IOC_SET_PREPROC_CFG _IOW(PCIV_IOC_MAGIC, 20, PCIV_PREPROC_REC_S)
#define PCIV_IOC_GET_PREPROC_CFG _IOR(PCIV_IOC_MAGIC, 21, PCIV_PREPROC_REC_S)

/* ---- channel requests: the channel's own descriptor ---- */

/* Creates channel s32ChnId with the attributes *pstAttr; the driver's result. */
ZK_API int32_t ZK_MPI_PCIV_Create(int32_t s32ChnId, const PCIV_CHN_ATTR_S *pstAttr);
/* Destroys the channel; the descriptor stays open. */
ZK_API int32_t ZK_MPI_PCIV_Destroy(int32_t s32ChnId);
/* Sets the channel's attributes from *pstAttr. */
ZK_API int32_t ZK_MPI_PCIV_SetAttr(int32_t s32ChnId, const PCIV_CHN_ATTR_S *pstAttr);
/* The driver fills *pstAttr with the channel's attributes. */
ZK_API int32_t ZK_MPI_PCIV_GetAttr(int32_t s32ChnId, PCIV_CHN_ATTR_S *pstAttr);
ZK_API int32_t ZK_MPI_PCIV_Start(int32_t s32ChnId);
ZK_API int32_t ZK_MPI_PCIV_Stop(int32_t s32ChnId);
ZK_API int32_t ZK_MPI_PCIV_Show(int32_t s32ChnId);
ZK_API int32_t ZK_MPI_PCIV_Hide(int32_t s32ChnId);
/* Sets the channel's pre-processing configuration from *pstCfg. */
ZK_API int32_t ZK_MPI_PCIV_SetPreProcCfg(int32_t s32ChnId, const PCIV_PREPROC_REC_S *pstCfg);
/* The driver fills *pstCfg with the channel's pre-processing configuration. */
ZK_API int32_t ZK_MPI_PCIV_GetPreProcCfg(int32_t s32ChnId, PCIV_PREPROC_REC_S *pstCfg);

/* ---- device-wide requests: descriptor entry 0 ---- */

/* Hands the task to the driver as built: 0 once it was carried out,
 * PCIV_ERR_DMA_BUSY while the DMA engine is busy (the task was not taken). */
ZK_API int32_t ZK_MPI_PCIV_DmaTask(const PCIV_DMA_TASK_S *pstTask);
/* The id of the chip this library runs on, or -1 if the driver does not tell it. */
ZK_API int32_t ZK_MPI_PCIV_GetLocalId(void);
/* The driver fills *pstChipList with the chips it knows. */
ZK_API int32_t ZK_MPI_PCIV_EnumChip(PCIV_CHIPLIST_S *pstChipList);
/* Writes s32ChipId into pstBaseWin->s32PciDevId (kept whatever the driver does),
 * and the driver fills the chip's window addresses. Prints "~~PCIV_CHECK_OPEN ok"
 * once the device is open. */
ZK_API int32_t ZK_MPI_PCIV_GetBaseWindow(int32_t s32ChipId, PCIV_BASE_WIN_S *pstBaseWin);
ZK_API int32_t ZK_MPI_PCIV_WinVbCreate(const PCIV_WINVB_REC_S *pstConfig);
ZK_API int32_t ZK_MPI_PCIV_WinVbDestroy(void);

/* ---- batch buffers: 0 when every buffer was handled, else the result of the
 *      request that ended the loop (-1 for a failed one) or a PCIV_ERR_ code ---- */

/* Obtains u32BlkCnt (> 0) device-wide buffers of u32BlkSize (> 0) bytes into
 * pu64PhyAddr[0..u32BlkCnt-1]. On failure the buffers already obtained are given
 * back, last first; their entries keep the stale addresses, later entries are
 * untouched. */
ZK_API int32_t ZK_MPI_PCIV_Malloc(uint32_t u32BlkSize, uint32_t u32BlkCnt, uint64_t *pu64PhyAddr);
/* Gives back the buffers pu64PhyAddr[0..u32BlkCnt-1] in order, stopping at the first
 * that the driver does not take back (the rest stay held). */
ZK_API int32_t ZK_MPI_PCIV_Free(uint32_t u32BlkCnt, const uint64_t *pu64PhyAddr);
/* Obtains buffers 0..u32BlkCnt-1 (1..16) of u32BlkSize (> 0) bytes for the channel into
 * pu64PhyAddr[0..u32BlkCnt-1]. On failure the buffers already obtained are given back,
 * last first, and their entries set to 0; later entries are untouched. */
ZK_API int32_t ZK_MPI_PCIV_MallocChnBuffer(int32_t s32ChnId, uint32_t u32BlkSize, uint32_t u32BlkCnt,
                                           uint64_t *pu64PhyAddr);
/* Gives back the channel's buffers 0..u32BlkCnt-1 (1..16) in order, stopping at the
 * first that the driver does not take back. */
ZK_API int32_t ZK_MPI_PCIV_FreeChnBuffer(int32_t s32ChnId, uint32_t u32BlkCnt);

#ifdef __cplusplus
}
#endif

ZK_STATIC_ASSERT(sizeof(PCIV_CHN_ATTR_S) == 192, "channel attributes are 192 bytes");
ZK_STATIC_ASSERT(sizeof(PCIV_CHIPLIST_S) == 128, "chip list is 128 bytes");
ZK_STATIC_ASSERT(sizeof(PCIV_WINVB_REC_S) == 68, "window buffer record is 68 bytes");
ZK_STATIC_ASSERT(sizeof(PCIV_PREPROC_REC_S) == 8, "pre-processing record is 8 bytes");
ZK_STATIC_ASSERT(sizeof(PCIV_DMA_SEG_S) == 24, "DMA segment is 24 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_DMA_SEG_S, u64DstPhyAddr) == 8, "u64DstPhyAddr at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_DMA_SEG_S, u32SegLen) == 16, "u32SegLen at 16");
ZK_STATIC_ASSERT(sizeof(PCIV_DMA_TASK_S) == 16, "DMA task is 16 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_DMA_TASK_S, u32Flag) == 4, "u32Flag at 4");
ZK_STATIC_ASSERT(offsetof(PCIV_DMA_TASK_S, pstSegList) == 8, "pstSegList at 8");
ZK_STATIC_ASSERT(sizeof(PCIV_BASE_WIN_S) == 40, "base window record is 40 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_BASE_WIN_S, u64NpWinAddr) == 8, "u64NpWinAddr at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_BASE_WIN_S, u64PfWinAddr) == 16, "u64PfWinAddr at 16");
ZK_STATIC_ASSERT(offsetof(PCIV_BASE_WIN_S, u64CfgWinAddr) == 24, "u64CfgWinAddr at 24");
ZK_STATIC_ASSERT(sizeof(PCIV_MALLOC_S) == 16, "buffer request is 16 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_MALLOC_S, u32Size) == 8, "u32Size at 8");
ZK_STATIC_ASSERT(sizeof(PCIV_MALLOC_CHN_BUF_S) == 24, "channel buffer request is 24 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_MALLOC_CHN_BUF_S, u32Index) == 4, "u32Index at 4");
ZK_STATIC_ASSERT(offsetof(PCIV_MALLOC_CHN_BUF_S, u64PhyAddr) == 8, "u64PhyAddr at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_MALLOC_CHN_BUF_S, u32Size) == 16, "u32Size at 16");

ZK_STATIC_ASSERT(PCIV_IOC_CREATE == 0x40C04300u, "request 0");
ZK_STATIC_ASSERT(PCIV_IOC_DESTROY == 0x00004301u, "request 1");
ZK_STATIC_ASSERT(PCIV_IOC_SET_ATTR == 0x40C04302u, "request 2");
ZK_STATIC_ASSERT(PCIV_IOC_GET_ATTR == 0x80C04303u, "request 3");
ZK_STATIC_ASSERT(PCIV_IOC_START == 0x00004304u, "request 4");
ZK_STATIC_ASSERT(PCIV_IOC_STOP == 0x00004305u, "request 5");
ZK_STATIC_ASSERT(PCIV_IOC_MALLOC == 0xC0104306u, "request 6");
ZK_STATIC_ASSERT(PCIV_IOC_FREE == 0x40084307u, "request 7");
ZK_STATIC_ASSERT(PCIV_IOC_MALLOC_CHN_BUF == 0xC0184308u, "request 8");
ZK_STATIC_ASSERT(PCIV_IOC_FREE_CHN_BUF == 0x40044309u, "request 9");
ZK_STATIC_ASSERT(PCIV_IOC_GET_BASE_WINDOW == 0xC028430Bu, "request 11");
ZK_STATIC_ASSERT(PCIV_IOC_GET_LOCAL_ID == 0x8004430Cu, "request 12");
ZK_STATIC_ASSERT(PCIV_IOC_ENUM_CHIP == 0x8080430Du, "request 13");
ZK_STATIC_ASSERT(PCIV_IOC_DMA_TASK == 0x4010430Eu, "request 14");
ZK_STATIC_ASSERT(PCIV_IOC_WINVB_CREATE == 0x40444310u, "request 16");
ZK_STATIC_ASSERT(PCIV_IOC_WINVB_DESTROY == 0x00004311u, "request 17");
ZK_STATIC_ASSERT(PCIV_IOC_SHOW == 0x00004312u, "request 18");
ZK_STATIC_ASSERT(PCIV_IOC_HIDE == 0x00004313u, "request 19");
ZK_STATIC_ASSERT(PCIV_IOC_SET_PREPROC_CFG == 0x40084314u, "request 20");
ZK_STATIC_ASSERT(PCIV_IOC_GET_PREPROC_CFG == 0x80084315u, "request 21");

#endif /* ZK_MPI_PCIV_H */
