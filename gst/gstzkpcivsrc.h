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

struct _GstZkpcivSrc
{
  GstPushSrc parent;

  /* properties, under the object lock */
  gint camera;
  guint timeout;

  /* streaming state */
  gint open_camera;             /* the camera opened in start(), or -1 */
  GstVideoInfo info;            /* the negotiated pictures, default layout */
  GstVideoInfo packed;          /* the same pictures as the library writes them */
  gboolean use_video_meta;      /* downstream reads the layout from a GstVideoMeta */
  guint64 pictures;
  gboolean flushing;            /* accessed atomically: unlock() sets it */
};

GST_ELEMENT_REGISTER_DECLARE (zkpcivsrc);

G_END_DECLS

#endif /* GST_ZKPCIV_SRC_H */
