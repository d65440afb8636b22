/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkpcivsrc: a live source of NV12 pictures from a camera of the slave media chip.
 */
#ifndef GST_ZKPCIV_SRC_H
#define GST_ZKPCIV_SRC_H

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>

G_BEGIN_DECLS

#define GST_TYPE_ZKPCIV_SRC (gst_zkpciv_src_get_type ())
G_DECLARE_FINAL_TYPE (GstZkpcivSrc, gst_zkpciv_src, GST, ZKPCIV_SRC, GstPushSrc)

struct _GstZkpcivSrc {
  GstPushSrc parent;

  /* properties, under the object lock */
  gint camera;
  guint timeout;
  gboolean drain;

  /* streaming state */
  gint open_camera; /* the camera opened in start(), or -1 */
  gint own_width,
      own_height; /* the camera's size as the slave reported it, made even */
  gboolean claimed; /* the camera is claimed (zk_link_claim_size) ... */
  gint claim_width, claim_height; /* ... at this size */
  GError *claim_error; /* a claim that failed in fixate(), for set_caps() */
  gint error_width, error_height; /* the size of that claim */
  GstClockTime
      duration; /* of one picture at a fixed rate, else GST_CLOCK_TIME_NONE */
  GstClockTime next_time; /* running time of the next picture at a fixed rate */
  GstClockID clock_id; /* the pacing wait; under the object lock */
  GstVideoInfo info; /* the negotiated pictures, default layout */
  GstVideoInfo packed; /* the same pictures as the library writes them */
  gboolean use_video_meta; /* downstream reads the layout from a GstVideoMeta */
  guint64 pictures;
  gboolean flushing; /* accessed atomically: unlock() sets it */
};

GST_ELEMENT_REGISTER_DECLARE (zkpcivsrc);

/* The pictures the element offers: NV12, BT.601 limited range, even sizes up
 * to what fits the host frame buffer, a fixed rate or none (0/1). */
#define ZKPCIV_SRC_CAPS                                                                                          \
  "video/x-raw, format = (string) NV12, "                                                                        \
  "width = (int) [ 2, " G_STRINGIFY (                                                                            \
      ZK_PICTURE_MAX_SIDE_VALUE) ", 2 ], "                                                                       \
                                 "height = (int) [ 2, " G_STRINGIFY (                                            \
                                     ZK_PICTURE_MAX_SIDE_VALUE) ", 2 ], "                                        \
                                                                "framerate = (fraction) [ 0/1, 2147483647/1 ], " \
                                                                "colorimetry = (string) bt601, "                 \
                                                                "interlace-mode = (string) progressive"

/* ZK_PICTURE_MAX_SIDE of zk_camera_rules.h as a literal, for the caps string. */
#define ZK_PICTURE_MAX_SIDE_VALUE 8294400

G_END_DECLS

#endif /* GST_ZKPCIV_SRC_H */
