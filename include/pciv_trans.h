/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * DMA ring transfer between chips: a sender that pushes a local buffer by one
 * DMA task into a ring in the peer chip's memory and announces each region
 * (write-done, type 18), a sender thread body that follows the peer's
 * releases (read-done, type 19), and the receiver that takes announced
 * regions in place and releases them.
 *
 * The library allocates nothing here: the sender and receiver records are the
 * caller's, filled before use (positions and counters at 0 on both chips), and
 * the caller opens the two message ports toward the peer (pciv_msg.h) and
 * starts, stops and joins the sender thread. Functions return ZK_SUCCESS (0)
 * or ZK_FAILURE (-1); a broken protocol with the peer ends the process with
 * the assertion report on standard output.
 *
 * Two threads share a sender record without a lock: the producer (QueryLocBuf,
 * WriteLocBuf, SendData) and the sender thread. Every member has one writer;
 * the run flag, the ring positions and the counters are read and written as
 * atomic 32-bit words inside the library. A C caller that stops the thread
 * while it runs should store bThreadRun atomically too (e.g. __atomic_store_n).
 */
#ifndef ZK_PCIV_TRANS_H
#define ZK_PCIV_TRANS_H

#include <stddef.h>
#include <stdint.h>

#include "zk_common.h"

#include "pciv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The local buffer: where the producer gathers bytes; the source of each DMA. */
typedef struct {
    uint8_t *pu8VirtAddr; /* the buffer as this process addresses it */
    uint64_t u64PhyAddr;  /* bus address of the same buffer */
    uint32_t u32BufLen;   /* capacity in bytes */
    uint32_t u32CurLen;   /* bytes held from the start; never above u32BufLen */
} PCIV_TRANS_LOCBUF_S;

/* The ring in the peer's memory; positions are byte offsets from its first byte. */
typedef struct {
    uint64_t u64PhyAddr; /* bus address of the ring's first byte */
    int32_t s32RingLen;  /* ring size in bytes */
    int32_t s32ReadPos;  /* end of the last region the peer released (sender thread) */
    int32_t s32WritePos; /* end of the last region sent (producer) */
} PCIV_TRANS_RING_S;

typedef struct {
    int32_t s32TgtId; /* target id of the peer chip */
    PCIV_TRANS_LOCBUF_S stLocBuf;
    PCIV_TRANS_RING_S stRing;
    int32_t s32WriteDonePort; /* write-done messages go to the peer here */
    int32_t s32ReadDonePort;  /* read-done messages come from the peer here */
    uint32_t bThreadRun;      /* the sender thread runs while non-zero */
    uint32_t u32MsgSeqSend;   /* write-done messages sent; the next one's sequence number */
    uint32_t u32MsgSeqFree;   /* sequence number of the last read-done message taken */
} PCIV_TRANS_SENDER_S;

typedef struct {
    uint32_t bInit;            /* non-zero once the caller has filled the record */
    int32_t s32TgtId;          /* target id of the peer chip whose sender fills the ring */
    uint8_t *pu8VirtAddr;      /* the ring as this process addresses it */
    uint32_t u32RingLen;       /* ring size in bytes */
    int32_t s32WriteDonePort;  /* write-done messages arrive from the peer here */
    int32_t s32ReadDonePort;   /* read-done messages go back to the peer here */
    uint32_t u32MsgSeqRecv;    /* sequence number of the last write-done message taken */
    uint32_t u32MsgSeqRelease; /* read-done messages sent; the next one's sequence number */
} PCIV_TRANS_RECEIVER_S;

/* Body of message types 18 and 19, in the host's byte order. */
typedef struct {
    uint32_t u32Start; /* ring offset where the region starts */
    uint32_t u32End;   /* offset just past the region */
    uint32_t u32Seq;   /* the sending side's message count before this message */
} PCIV_TRANS_STREAM_INFO_S;

/* No effect; 0. */
ZK_API int32_t PCIV_Trans_InitSender(void);
ZK_API int32_t PCIV_Trans_DeInitSender(void);
ZK_API int32_t PCIV_Trans_InitReceiver(void);
ZK_API int32_t PCIV_Trans_DeInitReceiver(void);

/* Stores the local buffer's free space in *pu32FreeLen; 0. */
ZK_API int32_t PCIV_Trans_QueryLocBuf(PCIV_TRANS_SENDER_S *pstSender, uint32_t *pu32FreeLen);
/* Appends u32Len bytes to the local buffer; -1 (and nothing copied) when they do not fit. */
ZK_API int32_t PCIV_Trans_WriteLocBuf(PCIV_TRANS_SENDER_S *pstSender, const uint8_t *pu8Data, uint32_t u32Len);
/* Copies the whole local buffer into the ring by one DMA task, waiting while the engine
 * is busy, and announces the region; -1 with buffer and positions unchanged when the
 * ring has no room or the driver refuses the task. */
ZK_API int32_t PCIV_Trans_SendData(PCIV_TRANS_SENDER_S *pstSender);
/* Thread body (pthread form), argument the sender record: takes the peer's releases
 * and moves the read position until bThreadRun is 0; returns NULL. */
ZK_API void *PCIV_Trans_SenderThread(void *pArg);

/* Placement of a region of s32Len bytes: 0 with the ring offset in *ps32Offset,
 * or -1 with -1 stored. */
ZK_API int32_t Trans_GetWriteOffset(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Len, int32_t *ps32Offset);
/* s32WritePos = s32Offset + s32Len; 0. */
ZK_API int32_t Trans_UpdWritePos(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Len, int32_t s32Offset);
/* s32ReadPos = s32Pos; 0. */
ZK_API int32_t Trans_UpdReadPos(PCIV_TRANS_SENDER_S *pstSender, int32_t s32Pos);

/* Takes the next announced region: its address inside the ring and its length. -1 when
 * no message was waiting (outputs untouched), for a region outside the ring (outputs
 * untouched) and for a sequence gap (outputs hold the refused region). */
ZK_API int32_t PCIV_Trans_GetData(PCIV_TRANS_RECEIVER_S *pstReceiver, uint8_t **ppu8Addr, uint32_t *pu32Len);
/* Gives the region at pu8Addr of u32Len bytes back to the peer's sender; 0. Regions are
 * released in the order they were taken. */
ZK_API int32_t PCIV_Trans_ReleaseData(PCIV_TRANS_RECEIVER_S *pstReceiver, uint8_t *pu8Addr, uint32_t u32Len);

#ifdef __cplusplus
}
#endif

/* The message body is fixed by the peer; the records by the callers that fill them. */
ZK_STATIC_ASSERT(sizeof(PCIV_TRANS_STREAM_INFO_S) == 12, "stream info is 12 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_STREAM_INFO_S, u32Start) == 0, "u32Start at 0");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_STREAM_INFO_S, u32End) == 4, "u32End at 4");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_STREAM_INFO_S, u32Seq) == 8, "u32Seq at 8");
#if defined(__LP64__)
ZK_STATIC_ASSERT(sizeof(PCIV_TRANS_LOCBUF_S) == 24, "local buffer record is 24 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_LOCBUF_S, u64PhyAddr) == 8, "u64PhyAddr at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_LOCBUF_S, u32CurLen) == 20, "u32CurLen at 20");
ZK_STATIC_ASSERT(sizeof(PCIV_TRANS_RING_S) == 24, "ring record is 24 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_RING_S, s32WritePos) == 16, "s32WritePos at 16");
ZK_STATIC_ASSERT(sizeof(PCIV_TRANS_SENDER_S) == 80, "sender record is 80 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_SENDER_S, stLocBuf) == 8, "stLocBuf at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_SENDER_S, stRing) == 32, "stRing at 32");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_SENDER_S, s32WriteDonePort) == 56, "s32WriteDonePort at 56");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_SENDER_S, bThreadRun) == 64, "bThreadRun at 64");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_SENDER_S, u32MsgSeqFree) == 72, "u32MsgSeqFree at 72");
ZK_STATIC_ASSERT(sizeof(PCIV_TRANS_RECEIVER_S) == 40, "receiver record is 40 bytes");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_RECEIVER_S, pu8VirtAddr) == 8, "pu8VirtAddr at 8");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_RECEIVER_S, u32RingLen) == 16, "u32RingLen at 16");
ZK_STATIC_ASSERT(offsetof(PCIV_TRANS_RECEIVER_S, u32MsgSeqRelease) == 32, "u32MsgSeqRelease at 32");
#endif

#endif /* ZK_PCIV_TRANS_H */
