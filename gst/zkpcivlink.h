/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera link of the process, as the zkpcivsrc elements share it.
 *
 * The library's camera calls that talk to the slave chip share one control
 * port and must not overlap, and the library waits for the slave's replies
 * without limit. So the front ends' core makes every camera call on its worker
 * thread, one after the other, and the caller waits for its call with a time
 * limit: a slave that does not answer in time gives an error here, not a hang.
 * The call that timed out keeps the worker; the link counts as stuck until its
 * reply comes, and every call meanwhile fails at once.
 */
#ifndef GST_ZKPCIV_LINK_H
#define GST_ZKPCIV_LINK_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* Why a link call failed; the GError's domain is GST_RESOURCE_ERROR, its code
 * one of these. */
#define ZK_LINK_ERR_NO_DEVICE                                                  \
  GST_RESOURCE_ERROR_NOT_FOUND /* a device node is missing */
#define ZK_LINK_ERR_LINK GST_RESOURCE_ERROR_OPEN_READ /* MediaLibInit failed */
#define ZK_LINK_ERR_REFUSED                                                    \
  GST_RESOURCE_ERROR_SETTINGS /* the library or the slave said no */
#define ZK_LINK_ERR_READ GST_RESOURCE_ERROR_READ /* a picture read failed */
#define ZK_LINK_ERR_TIMEOUT                                                    \
  GST_RESOURCE_ERROR_BUSY /* no reply in time, or the link is stuck */
#define ZK_LINK_ERR_BUSY                                                       \
  GST_RESOURCE_ERROR_BUSY /* another program has the chip */

/*
 * Every call takes a time limit in seconds (0: wait as long as it takes) and a
 * cancel flag: when *cancel becomes TRUE and zk_link_wake() is called, the
 * caller stops waiting and the call ends with FALSE and no error set; the
 * library call itself still finishes on the core's worker. Calls return TRUE,
 * or FALSE with the reason in *error.
 */

/* Checks that the device nodes that MediaLibInit needs are there; the error
 * names the missing ones and the line that runs the program on the virtual
 * board. */
gboolean zk_link_devices_present (GError **error);

/* Checks that the device nodes are there, takes the chip's lock (zk_chip_lock.h:
 * one program per chip), reads away the replies that a former program on the
 * chip left on the control port (when drain is TRUE), then brings the link up
 * with MediaLibInit. The link comes up once per process; later calls find it
 * up. */
gboolean zk_link_bring_up (guint timeout_s, gboolean drain,
    const gboolean *cancel, GError **error);

/* The ids of the cameras that the library lists: at most max_ids into ids, and
 * their number into *count. */
gboolean zk_link_camera_ids (gint *ids, gint max_ids, gint *count,
    guint timeout_s, const gboolean *cancel, GError **error);

gboolean zk_link_open_camera (gint camera, guint timeout_s,
    const gboolean *cancel, GError **error);
gboolean zk_link_close_camera (gint camera, guint timeout_s,
    const gboolean *cancel, GError **error);

/* The camera's picture size as the slave reports it (property 1). The
 * library's camera table takes the answer as it came. */
gboolean zk_link_camera_size (gint camera, gint *width, gint *height,
    guint timeout_s, const gboolean *cancel, GError **error);

/* Claims the camera at this picture size for one element, setting the size
 * (property 1) when no other element of the process streams the camera. The
 * library keeps one size per camera for the process: a claim of another size
 * than the camera's current claims fails with a GST_CORE_ERROR_NEGOTIATION
 * error. width and height must be even: the library would round them down,
 * and the pictures would not match the caps. */
gboolean zk_link_claim_size (gint camera, gint width, gint height,
    guint timeout_s, const gboolean *cancel, GError **error);
/* Gives one claim of the camera back. */
void zk_link_release_size (gint camera);
/* The size the process's elements stream the camera at, if any does. */
gboolean zk_link_shared_size (gint camera, gint *width, gint *height);

/* Reads one picture of the camera into buffer as packed NV12 (rows of width
 * bytes, the chroma plane right after the luma plane). buffer must be writable;
 * a read whose picture, at the size in the library's camera table, would not
 * fit the buffer is refused without a library call, and one of another size
 * than the buffer fails. The link takes its own reference while the library
 * writes into it, and unmaps the buffer before the call returns. */
gboolean zk_link_read_picture (gint camera, GstBuffer *buffer, guint timeout_s,
    const gboolean *cancel, GError **error);

/* Wakes every caller waiting for a link call, so that it looks at its cancel flag. */
void zk_link_wake (void);

G_END_DECLS

#endif /* GST_ZKPCIV_LINK_H */
