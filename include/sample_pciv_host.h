/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Slave link bring-up and the camera library of the host.
 *
 * Link calls return ZK_SUCCESS (0) or ZK_FAILURE (-1). Camera calls return 1
 * for success and 0 for failure, except MediaLibInit (-1 from a failing
 * link step) and QueryCameraStatus (a status code). The camera calls that
 * talk to the slave share control port 100 and must not overlap.
 */
#ifndef ZK_SAMPLE_PCIV_HOST_H
#define ZK_SAMPLE_PCIV_HOST_H

#include <stdint.h>

#include "zk_common.h"

#include "pciv_msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- link bring-up ---- */

#define SAMPLE_PCIV_VDEC_CHN_NUM 128
#define SAMPLE_PCIV_MAX_REMOTE 30 /* ids written by SamplePcivEnumChip; give room for 32 */

/* The two stream message ports of an encoder or decoder context. */
typedef struct {
    int32_t s32MsgPortA;
    int32_t s32MsgPortB;
} SAMPLE_PCIV_STREAM_CTX_S;

/* Body of SAMPLE_PCIV_MSG_INIT_MSG_PORG: first ports of every decoder, then second ports. */
typedef struct {
    int32_t s32VencPortA;
    int32_t s32VencPortB;
    int32_t s32VdecPortA[SAMPLE_PCIV_VDEC_CHN_NUM];
    int32_t s32VdecPortB[SAMPLE_PCIV_VDEC_CHN_NUM];
} SAMPLE_PCIV_PORT_SET_S;

ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_STREAM_CTX_S) == 8, "stream context is two ports");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_PORT_SET_S, s32VencPortA) == 0, "encoder A port at 0");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_PORT_SET_S, s32VencPortB) == 4, "encoder B port at 4");

/* Writes the local chip id, up to 30 remote ids and their count; 0 or -1. */
ZK_API int32_t SamplePcivEnumChip(int32_t *ps32LocalId, int32_t *ps32RemoteId, int32_t *ps32Count);
/* Waits for chip s32TgtId and opens control port 100 to it; 0 or the failing step's -1. */
ZK_API int32_t SamplePcivInitComm(int32_t s32TgtId);
/* Opens stream ports 101..358 toward the target and announces them; failures end the process. */
ZK_API int32_t SamplePcivInitMsgPort(int32_t s32TgtId);
/* Closes the recorded stream ports and tells the slave; failures end the process. */
ZK_API void SamplePcivExitMsgPort(int32_t s32TgtId);
/* Tells the slave about a keyboard interrupt; 0 once acknowledged. */
ZK_API int32_t SamplePciv_HostCaptureCtrlC(int32_t s32TgtId);

/* ---- camera library ---- */

#define SAMPLE_PCIV_MAX_CAMERA 25
#define SAMPLE_PCIV_FRAME_BUF_SIZE 24883200 /* mapping of the host frame buffer */

/* Property types of SetCameraProperty and GetCameraProperty. */
#define SAMPLE_PCIV_CAM_PROP_SIZE 1   /* width, height: kept by the slave, mirrored in the camera table */
#define SAMPLE_PCIV_CAM_PROP_VALUE 2  /* one 32-bit value kept by the slave */
#define SAMPLE_PCIV_CAM_PROP_FIXED3 3 /* answered by the host alone: get yields 1 */
#define SAMPLE_PCIV_CAM_PROP_FIXED5 5 /* answered by the host alone: get yields 1 */

#define CAMERA_STATUS_OPEN 1
#define CAMERA_STATUS_CLOSED 2
#define CAMERA_STATUS_ABSENT 3

/* Device node of the host DMA buffer, and its bus-address request ('D', 1, write, 8). */
#define ZK_PCIE_DMA_DEV_PATH "/dev/pcie_dma"
#define PCIE_DMA_IOC_GET_PHYADDR 0x40084401u

/* The media manager: all zero at load, filled by MediaLibInit. Only cameras 0 and 1
 * are used; slots 2..24 keep status CAMERA_STATUS_ABSENT and a size of 0 x 0. */
typedef struct {
    uint64_t u64InPhyAddr;  /* bus address of the host frame buffer */
    uint8_t *u8InVirtAddr;  /* the frame buffer mapped into the process */
    int32_t s32SlaveChipId; /* first remote chip of the enumeration */
    int32_t s32CamStatus[SAMPLE_PCIV_MAX_CAMERA];
    int32_t s32CamWidth[SAMPLE_PCIV_MAX_CAMERA]; /* pixels; the frame read copies this size */
    int32_t s32CamHeight[SAMPLE_PCIV_MAX_CAMERA];
} SAMPLE_PCIV_MANAGER_S;

/* Body of a picture request (types 28 and 29). */
typedef struct {
    uint64_t u64PhyAddr; /* where the slave writes the picture */
    int32_t s32CamIdx;
    uint32_t u32Reserved; /* always 0 */
} SAMPLE_PCIV_GETPIC_S;

/* Body of property requests (types 30 and 31) and of the get-property echo. */
typedef struct {
    int32_t s32CamIdx;
    uint32_t u32PropType;
    int32_t s32Value0; /* width for property 1, the value for property 2 */
    int32_t s32Value1; /* height for property 1 */
} SAMPLE_PCIV_CAMERA_PROPERTY_S;

/* Zero-filled table kept for applications that reference it; the library never touches it. */
ZK_API extern uint8_t VdecHostThread[2048];

/* Finds the slave (first remote chip), opens control port 100 to it and maps the frame
 * buffer: 1, or the failing link step's -1 (also when no remote chip is listed).
 * A failing /dev/pcie_dma ends the process. Succeeds once per process. */
ZK_API int32_t MediaLibInit(void);
/* 1 if name is exactly "7406E", else 0 (also for NULL); the slave is not asked. */
ZK_API int32_t IsChipAlive(const char *name);
/* Writes ids 0 and 1 into ps32Ids[0..1] and 2 into *ps32Count; returns 1. */
ZK_API int32_t QueryCameraIds(int32_t *ps32Ids, int32_t *ps32Count);
/* Status code of camera 0 or 1 (0 before MediaLibInit); CAMERA_STATUS_ABSENT for any other. */
ZK_API int32_t QueryCameraStatus(int32_t s32CamIdx);
/* Mark camera 0 or 1 open / closed: 1, or 0 for any other index. Nothing is sent. */
ZK_API int32_t OpenCamera(int32_t s32CamIdx);
ZK_API int32_t CloseCamera(int32_t s32CamIdx);
/* 1; does nothing. */
ZK_API int32_t CapCamera(void);
/* Property 1: width, height (two values, set rounded toward zero to even); 2: one value,
 * both asked of the slave; 3 and 5: answered here (get yields 1). 1 for success, 0 for
 * failure; values are written only on success, and a size only then enters the camera table. */
ZK_API int32_t SetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value);
ZK_API int32_t GetCameraProperty(int32_t s32CamIdx, uint32_t u32PropType, int32_t *ps32Value);
/* Asks the slave for one picture of the camera and copies it into pu8Dst as NV12
 * (height x width x 3 / 2 bytes for the camera's cached size; the caller owns the buffer)
 * and its length into *ps32Len: 1, or 0 with neither written. */
ZK_API int32_t ReadFrameFromCamera(int32_t s32CamIdx, uint8_t *pu8Dst, int32_t *ps32Len);

/* Microphone calls: fixed answers, nothing read or changed. QueryMICStatus gives
 * CAMERA_STATUS_CLOSED (2), the others 1. */
ZK_API int32_t QueryMICStatus(void);
ZK_API int32_t OpenMIC(void);
ZK_API int32_t SetMICProperty(void);
ZK_API int32_t GetMICProperty(void);
ZK_API int32_t CapMIC(void);
ZK_API int32_t ReadMicSound(void);
ZK_API int32_t CloseMIC(void);

/* ---- throughput test and the entry points of the interactive test program ---- */

#define SAMPLE_PCIV_TEST_PIC_NUM 600       /* picture requests per throughput run */
#define SAMPLE_PCIV_TEST_BUF_SIZE 12441600 /* its mapping and copy buffer: 3840 x 2160 x 3 / 2 */
#define SAMPLE_PCIV_TEST_PIC_SIZE 3110400  /* bytes copied per picture: 1920 x 1080 x 3 / 2 */

/* One throughput run on its own link: enumerates the chips, brings the link to the first
 * remote chip up, prints its windows, maps 12,441,600 bytes of /dev/pcie_dma, asks 600
 * times for a picture of camera 0 (each echo must carry 0) and copies 3,110,400 bytes of
 * it, prints the time stamps "~~t0s-t0us, t1s-t1us, t2s-t2us" (start, last request, end),
 * waits for one character of standard input, sends the stop request and takes the link
 * down again (stream port set and control port 100). 0 after a complete run; the failing
 * link step's code; -1 when no remote chip is listed or the copy buffer cannot be
 * allocated (the link is taken down then too). Never touches stPcivManager, and gives
 * back its mapping, descriptor and buffer before it returns. Device failures and a
 * slave that breaks the protocol end the process. It uses control port 100 alone:
 * no camera call may overlap it, and a process that ran MediaLibInit has the port
 * open already, so the bring-up fails. */
ZK_API int32_t SampleTestMode(void);
/* Prints "pci device N -> slot:N-1, pf:..,np:..,cfg:.." for chip s32ChipId: 0, or the
 * code of ZK_MPI_PCIV_GetBaseWindow after the error line. */
ZK_API int32_t SamplePcivGetPfWin(int32_t s32ChipId);
/* Prints the menu of sample commands 1 to 6 and the prompt "sample command:". */
ZK_API void SAMPLE_PCIV_Usage(void);
/* The flows of menu lines 1, 2, 4, 5 and 6 and the picture switch do nothing on this
 * host: each returns 0. Line 3 is SampleTestMode. */
ZK_API int32_t SamplePcivSwitchPic(void);
ZK_API int32_t SampleViVpssSlaveSendPicToHostVpssVoDisplayMode(void);
ZK_API int32_t SampleVdecVpssSlaveSendPicToHostVpssVoDisplayMode(void);
ZK_API int32_t SampleHostSendStreamSlaveAndSlaveSendYUVToHostMode(void);
ZK_API int32_t SampleViVpssSlaveSendCompressPicToHostVpssVoDisplayMode(void);
ZK_API int32_t SampleHostSendStreamSlaveAndSlaveSendYUVToHostCompressMode(void);

#ifdef __cplusplus
}
#endif

ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_PORT_SET_S) == 1032, "port set body is 1032 bytes");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_PORT_SET_S, s32VdecPortA) == 8, "decoder A ports at 8");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_PORT_SET_S, s32VdecPortB) == 520, "decoder B ports at 520");
ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_GETPIC_S) == 16, "picture request body is 16 bytes");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_GETPIC_S, s32CamIdx) == 8, "camera index at 8");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_GETPIC_S, u32Reserved) == 12, "reserved word at 12");
ZK_STATIC_ASSERT(sizeof(SAMPLE_PCIV_CAMERA_PROPERTY_S) == 16, "property body is 16 bytes");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_CAMERA_PROPERTY_S, u32PropType) == 4, "property type at 4");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_CAMERA_PROPERTY_S, s32Value0) == 8, "value 0 at 8");
ZK_STATIC_ASSERT(offsetof(SAMPLE_PCIV_CAMERA_PROPERTY_S, s32Value1) == 12, "value 1 at 12");
ZK_STATIC_ASSERT(PCIE_DMA_IOC_GET_PHYADDR == ((1u << 30) | (8u << 16) | ('D' << 8) | 1u), "phyaddr code");

#endif /* ZK_SAMPLE_PCIV_HOST_H */
