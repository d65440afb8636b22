/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * SECTION:element-zkpcivsrc
 * @title: zkpcivsrc
 *
 * A live source of NV12 pictures from a camera of the slave media chip.
 *
 * The caps' width and height, negotiated downstream, become the camera's
 * picture size (the camera's own size when downstream leaves it open); each
 * buffer is one picture read from the camera.
 *
 * The framerate: a rate fixed downstream paces the reads on the pipeline
 * clock. When nothing downstream asks for a rate, the element fixates the
 * constant rate the camera holds at the negotiated size, as v4l2src fixates
 * the device's default: 30/1, or less for pictures whose read (the library's
 * poll interval and the copy out of the frame buffer) takes longer than a
 * thirtieth of a second. At a fixed rate the buffers carry its duration and
 * running times a frame apart; a picture that misses its time by a whole frame
 * starts the count afresh. framerate=0/1 asks for the pictures as fast as the
 * camera delivers them, each stamped with the running time it was asked for.
 *
 * All camera calls go through the front ends' core's worker (zkpcivlink.h),
 * which keeps them from overlapping and puts the "timeout" property's limit on
 * every wait for the slave.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 zkpcivsrc num-buffers=60 ! video/x-raw,width=1920,height=1080 !
 *     videoconvert ! pngenc ! multifilesink location=f%02d.png
 * gst-launch-1.0 -e zkpcivsrc num-buffers=300 ! videoconvert ! x264enc !
 *     mp4mux ! filesink location=clip.mp4
 * gst-launch-1.0 zkpcivsrc ! video/x-raw,framerate=0/1 ! fakesink
 * ]|
 * The second records ten seconds at the default rate; the third reads as fast
 * as the camera goes.
 */
#include "gstzkpcivsrc.h"

#include "sample_pciv_host.h"
#include <zkfront/camera_rules.h>
#include "zkpcivlink.h"

G_STATIC_ASSERT (ZK_PICTURE_MAX_SIDE_VALUE == ZK_PICTURE_MAX_SIDE);

GST_DEBUG_CATEGORY_STATIC (gst_zkpciv_src_debug);
#define GST_CAT_DEFAULT gst_zkpciv_src_debug

#define DEFAULT_CAMERA 0
#define DEFAULT_TIMEOUT 5
#define DEFAULT_DRAIN TRUE
/* The library polls for each reply at this interval. */
#define POLL_INTERVAL (10 * GST_MSECOND)
/* A low estimate of the copy out of the frame buffer, bytes per second. */
#define COPY_RATE G_GUINT64_CONSTANT (500000000)
/* The rate fixated when downstream asks for none, and the lower ones offered
 * instead to pictures that take too long to read for it, per second. */
static const gint default_rates[] = { 30, 25, 15, 10, 5, 1 };

enum {
  PROP_0,
  PROP_CAMERA,
  PROP_TIMEOUT,
  PROP_DRAIN,
};

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS (ZKPCIV_SRC_CAPS));

#define gst_zkpciv_src_parent_class parent_class
G_DEFINE_TYPE (GstZkpcivSrc, gst_zkpciv_src, GST_TYPE_PUSH_SRC);
GST_ELEMENT_REGISTER_DEFINE (zkpcivsrc, "zkpcivsrc", GST_RANK_NONE,
    GST_TYPE_ZKPCIV_SRC);

/* The camera property is an integer in the range of the library's cameras,
 * so that gst-inspect-1.0 shows it, but a value outside that range is kept as
 * it is: going to READY then fails with an element error that names the
 * cameras, instead of GLib warning and the element streaming camera 0. */
static gboolean
camera_param_validate (GParamSpec *pspec, GValue *value)
{
  (void) pspec;
  (void) value;
  return FALSE;
}

static void
camera_param_class_init (gpointer klass, gpointer data)
{
  (void) data;
  ((GParamSpecClass *) klass)->value_validate = camera_param_validate;
}

static GType
camera_param_get_type (void)
{
  static gsize type;

  if (g_once_init_enter (&type)) {
    const GTypeInfo info = { sizeof (GParamSpecClass), NULL, NULL,
      camera_param_class_init, NULL, NULL, sizeof (GParamSpecInt), 0, NULL,
      NULL };
    g_once_init_leave (&type,
        g_type_register_static (G_TYPE_PARAM_INT, "GstZkpcivCameraParam", &info,
            0));
  }
  return (GType) type;
}

static GParamSpec *
camera_param_new (void)
{
  GParamSpecInt *pspec =
      g_param_spec_internal (camera_param_get_type (), "camera", "Camera",
          "Index of the slave chip's camera to read, one the library lists; "
          "another index is an error when the element goes to READY",
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);

  pspec->minimum = 0;
  pspec->maximum = ZK_CAMERA_COUNT - 1;
  pspec->default_value = DEFAULT_CAMERA;
  return G_PARAM_SPEC (pspec);
}

static guint
get_timeout (GstZkpcivSrc *self)
{
  guint timeout;

  GST_OBJECT_LOCK (self);
  timeout = self->timeout;
  GST_OBJECT_UNLOCK (self);
  return timeout;
}

/* Posts a link failure (a GError of zkpcivlink.h) as the element's error, and frees it. */
#define POST_LINK_ERROR(self, err, debug)                                      \
  G_STMT_START                                                                 \
  {                                                                            \
    gst_element_message_full (GST_ELEMENT (self), GST_MESSAGE_ERROR,           \
        (err)->domain, (err)->code, g_strdup ((err)->message), (debug),        \
        __FILE__, GST_FUNCTION, __LINE__);                                     \
    g_clear_error (&(err));                                                    \
  }                                                                            \
  G_STMT_END

static void
gst_zkpciv_src_set_property (GObject *object, guint prop_id,
    const GValue *value, GParamSpec *pspec)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (object);

  switch (prop_id) {
    case PROP_CAMERA:
      GST_OBJECT_LOCK (self);
      self->camera = g_value_get_int (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_TIMEOUT:
      GST_OBJECT_LOCK (self);
      self->timeout = g_value_get_uint (value);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_DRAIN:
      GST_OBJECT_LOCK (self);
      self->drain = g_value_get_boolean (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_zkpciv_src_get_property (GObject *object, guint prop_id, GValue *value,
    GParamSpec *pspec)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (object);

  switch (prop_id) {
    case PROP_CAMERA:
      GST_OBJECT_LOCK (self);
      g_value_set_int (value, self->camera);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_TIMEOUT:
      GST_OBJECT_LOCK (self);
      g_value_set_uint (value, self->timeout);
      GST_OBJECT_UNLOCK (self);
      break;
    case PROP_DRAIN:
      GST_OBJECT_LOCK (self);
      g_value_set_boolean (value, self->drain);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void gst_zkpciv_src_close (GstZkpcivSrc *self);

/* Brings the link up and opens the camera, as the element goes from NULL to
 * READY (where v4l2src opens its device). A failure here is the element's one
 * error message and fails that state change; failing in start() instead would
 * let GstBaseSrc post a second, generic error after it. */
static gboolean
gst_zkpciv_src_open (GstZkpcivSrc *self)
{
  gint ids[SAMPLE_PCIV_MAX_CAMERA];
  gint count = 0, camera, i, width = 0, height = 0;
  guint timeout;
  gboolean drain;
  GError *err = NULL;

  GST_OBJECT_LOCK (self);
  camera = self->camera;
  timeout = self->timeout;
  drain = self->drain;
  GST_OBJECT_UNLOCK (self);

  g_atomic_int_set (&self->flushing, FALSE);
  self->open_camera = -1;
  self->claimed = FALSE;
  self->own_width = ZK_PICTURE_DEFAULT_WIDTH;
  self->own_height = ZK_PICTURE_DEFAULT_HEIGHT;

  if (!zk_link_bring_up (timeout, drain, &self->flushing, &err)) {
    if (err)
      POST_LINK_ERROR (self, err,
          g_strdup ("The slave chip's cameras cannot be used"));
    return FALSE;
  }
  if (!zk_link_camera_ids (ids, G_N_ELEMENTS (ids), &count, timeout,
          &self->flushing, &err)) {
    if (err)
      POST_LINK_ERROR (self, err, NULL);
    return FALSE;
  }
  for (i = 0; i < count && ids[i] != camera; i++)
    ;
  if (i == count) {
    GString *list = g_string_new (NULL);

    for (i = 0; i < count; i++)
      g_string_append_printf (list, "%s%d", i ? ", " : "", ids[i]);
    GST_ELEMENT_ERROR (self, RESOURCE, NOT_FOUND,
        ("There is no camera %d (the cameras are %s)", camera, list->str),
        (NULL));
    g_string_free (list, TRUE);
    return FALSE;
  }
  if (!zk_link_open_camera (camera, timeout, &self->flushing, &err)) {
    if (err)
      POST_LINK_ERROR (self, err, NULL);
    return FALSE;
  }
  self->open_camera = camera;

  /* The camera's own size, preferred when downstream leaves the size open. The
   * library's camera table holds the slave's answer now; one that no buffer
   * could hold is refused here, before anything is allocated for it. */
  if (!zk_link_camera_size (camera, &width, &height, timeout, &self->flushing,
          &err)) {
    if (err)
      POST_LINK_ERROR (self, err, NULL);
    gst_zkpciv_src_close (self);
    return FALSE;
  }
  if (width < 0 || height < 0 ||
      zk_picture_bytes (width, height) > ZK_PICTURE_MAX_BYTES) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("Camera %d reports the picture size %dx%d, which no picture in the "
         "%d-byte host frame buffer can have",
            camera, width, height, ZK_PICTURE_MAX_BYTES),
        (NULL));
    gst_zkpciv_src_close (self);
    return FALSE;
  }
  /* The caps have even sizes; a camera without a size of its own yet gets the
   * usual one. */
  if (width >= ZK_PICTURE_MIN_SIDE && height >= ZK_PICTURE_MIN_SIDE) {
    self->own_width = width & ~1;
    self->own_height = height & ~1;
  }
  GST_INFO_OBJECT (self, "camera %d open, at %dx%d", camera, width, height);
  return TRUE;
}

/* Gives the size claim back; the camera stays open for the next start. */
static void
release_claim (GstZkpcivSrc *self)
{
  if (self->claimed) {
    zk_link_release_size (self->open_camera);
    self->claimed = FALSE;
  }
}

/* Closes the camera, as the element goes back to NULL. */
static void
gst_zkpciv_src_close (GstZkpcivSrc *self)
{
  GError *err = NULL;

  release_claim (self);
  g_clear_error (&self->claim_error);
  if (self->open_camera >= 0) {
    /* A stuck link cannot close anything; the process keeps the camera then. */
    if (!zk_link_close_camera (self->open_camera, get_timeout (self), NULL,
            &err)) {
      GST_WARNING_OBJECT (self, "camera %d not closed: %s", self->open_camera,
          err ? err->message : "cancelled");
      g_clear_error (&err);
    }
    self->open_camera = -1;
  }
}

/* The streaming state starts afresh on each READY to PAUSED. */
static gboolean
gst_zkpciv_src_start (GstBaseSrc *bsrc)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  self->pictures = 0;
  self->duration = GST_CLOCK_TIME_NONE;
  self->next_time = 0;
  gst_video_info_init (&self->info);
  gst_video_info_init (&self->packed);
  return TRUE;
}

static gboolean
gst_zkpciv_src_stop (GstBaseSrc *bsrc)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  release_claim (self);
  g_clear_error (&self->claim_error);
  return TRUE;
}

static GstStateChangeReturn
gst_zkpciv_src_change_state (GstElement *element, GstStateChange transition)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (element);
  GstStateChangeReturn ret;

  if (transition == GST_STATE_CHANGE_NULL_TO_READY &&
      !gst_zkpciv_src_open (self))
    return GST_STATE_CHANGE_FAILURE;
  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL ||
      (transition == GST_STATE_CHANGE_NULL_TO_READY &&
          ret == GST_STATE_CHANGE_FAILURE))
    gst_zkpciv_src_close (self);
  return ret;
}

/* How long reading one picture of this many bytes takes at least: the
 * library's poll for the reply and the copy out of the frame buffer. */
static GstClockTime
read_time (guint64 bytes)
{
  return POLL_INTERVAL + gst_util_uint64_scale (bytes, GST_SECOND, COPY_RATE);
}

/* The constant rate the camera holds at this size, per second. */
static gint
default_rate (gint width, gint height)
{
  GstClockTime need = read_time (zk_picture_bytes (width, height));
  guint i;

  for (i = 0; i + 1 < G_N_ELEMENTS (default_rates); i++)
    if (need <= (GstClockTime) GST_SECOND / default_rates[i])
      break;
  return default_rates[i];
}

/* Claims the camera at this size for the element (zk_link_claim_size). */
static gboolean
claim (GstZkpcivSrc *self, gint width, gint height, GError **err)
{
  if (self->claimed &&
      (width != self->claim_width || height != self->claim_height))
    release_claim (self);
  if (self->claimed)
    return TRUE;
  if (!zk_link_claim_size (self->open_camera, width, height, get_timeout (self),
          &self->flushing, err))
    return FALSE;
  self->claimed = TRUE;
  self->claim_width = width;
  self->claim_height = height;
  return TRUE;
}

static GstCaps *
fixate_size (GstCaps *caps, gint width, gint height)
{
  GstStructure *s;

  caps = gst_caps_truncate (gst_caps_make_writable (caps));
  s = gst_caps_get_structure (caps, 0);
  gst_structure_fixate_field_nearest_int (s, "width", width);
  gst_structure_fixate_field_nearest_int (s, "height", height);
  return caps;
}

/* The size is chosen and claimed in one step: another element of the process
 * on the camera may claim its size at any moment, and the library has one size
 * per camera. When downstream leaves the size open, the size another element
 * streams at is preferred, else the camera's own; a claim that loses the race
 * to another element's is made again at the winner's size. A claim that fails
 * otherwise is kept for set_caps() to post. */
static GstCaps *
gst_zkpciv_src_fixate (GstBaseSrc *bsrc, GstCaps *caps)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);
  GstCaps *fixed = NULL;
  GstStructure *s;
  gint width = 0, height = 0;

  release_claim (self);
  g_clear_error (&self->claim_error);
  for (gint attempt = 0; attempt < 2; attempt++) {
    GError *err = NULL;

    width = self->own_width;
    height = self->own_height;
    zk_link_shared_size (self->open_camera, &width, &height);
    if (fixed)
      gst_caps_unref (fixed);
    fixed = fixate_size (gst_caps_ref (caps), width, height);
    s = gst_caps_get_structure (fixed, 0);
    if (!gst_structure_get_int (s, "width", &width) ||
        !gst_structure_get_int (s, "height", &height) ||
        !zk_picture_size_ok (width, height))
      break; /* set_caps() says what is wrong */
    if (claim (self, width, height, &err))
      break;
    if (err && err->domain == GST_CORE_ERROR &&
        err->code == GST_CORE_ERROR_NEGOTIATION && attempt == 0) {
      g_clear_error (&err);
      continue;
    }
    self->claim_error = err;
    self->error_width = width;
    self->error_height = height;
    break;
  }
  gst_caps_unref (caps);
  /* The rate the camera holds at that size, unless downstream asks for
   * another (0/1 for as fast as it goes). */
  if (gst_structure_has_field (s, "framerate"))
    gst_structure_fixate_field_nearest_fraction (s, "framerate",
        default_rate (width, height), 1);
  return GST_BASE_SRC_CLASS (parent_class)->fixate (bsrc, fixed);
}

static gboolean
gst_zkpciv_src_set_caps (GstBaseSrc *bsrc, GstCaps *caps)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);
  GstVideoInfo info;
  gint width, height;
  GError *err = NULL;

  if (!gst_video_info_from_caps (&info, caps)) {
    GST_ERROR_OBJECT (self, "caps not usable: %" GST_PTR_FORMAT, caps);
    return FALSE;
  }
  width = GST_VIDEO_INFO_WIDTH (&info);
  height = GST_VIDEO_INFO_HEIGHT (&info);
  /* The library rounds a size down to even; an odd one would give pictures
   * smaller than the caps say. */
  if (width % 2 != 0 || height % 2 != 0) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("The camera's pictures have an even width and height, not %dx%d",
            width, height),
        (NULL));
    return FALSE;
  }
  if (zk_picture_bytes (width, height) > ZK_PICTURE_MAX_BYTES) {
    GST_ELEMENT_ERROR (self, CORE, NEGOTIATION,
        ("A %dx%d picture does not fit the host frame buffer", width, height),
        (NULL));
    return FALSE;
  }
  if (self->claim_error && !self->claimed && width == self->error_width &&
      height == self->error_height) {
    err = g_steal_pointer (&self->claim_error);
    POST_LINK_ERROR (self, err, NULL);
    return FALSE;
  }
  g_clear_error (&self->claim_error);
  if (!claim (self, width, height, &err)) {
    if (err)
      POST_LINK_ERROR (self, err, NULL);
    return FALSE;
  }

  if (GST_VIDEO_INFO_FPS_N (&info) > 0 && GST_VIDEO_INFO_FPS_D (&info) > 0)
    self->duration = gst_util_uint64_scale_int (GST_SECOND,
        GST_VIDEO_INFO_FPS_D (&info), GST_VIDEO_INFO_FPS_N (&info));
  else
    self->duration = GST_CLOCK_TIME_NONE;
  self->next_time = 0;

  /* The library packs the rows to the width; the default layout rounds strides
   * up to 4, so the two differ for widths of 4k + 2. */
  self->info = info;
  self->packed = info;
  GST_VIDEO_INFO_PLANE_STRIDE (&self->packed, 0) = width;
  GST_VIDEO_INFO_PLANE_STRIDE (&self->packed, 1) = width;
  GST_VIDEO_INFO_PLANE_OFFSET (&self->packed, 0) = 0;
  GST_VIDEO_INFO_PLANE_OFFSET (&self->packed, 1) = (gsize) width * height;
  GST_VIDEO_INFO_SIZE (&self->packed) = (gsize) width * height * 3 / 2;
  GST_INFO_OBJECT (self, "camera %d at %dx%d", self->open_camera, width,
      height);
  return TRUE;
}

static gboolean
gst_zkpciv_src_decide_allocation (GstBaseSrc *bsrc, GstQuery *query)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  self->use_video_meta =
      gst_query_find_allocation_meta (query, GST_VIDEO_META_API_TYPE, NULL);
  return GST_BASE_SRC_CLASS (parent_class)->decide_allocation (bsrc, query);
}

static gboolean
layout_is_default (const GstVideoInfo *a, const GstVideoInfo *b)
{
  for (guint i = 0; i < GST_VIDEO_INFO_N_PLANES (a); i++)
    if (GST_VIDEO_INFO_PLANE_STRIDE (a, i) !=
            GST_VIDEO_INFO_PLANE_STRIDE (b, i) ||
        GST_VIDEO_INFO_PLANE_OFFSET (a, i) !=
            GST_VIDEO_INFO_PLANE_OFFSET (b, i))
      return FALSE;
  return TRUE;
}

/* The picture in a buffer of the default layout, for a downstream that cannot
 * take the packed one. */
static GstBuffer *
repack (GstZkpcivSrc *self, GstBuffer *packed)
{
  GstBuffer *out =
      gst_buffer_new_allocate (NULL, GST_VIDEO_INFO_SIZE (&self->info), NULL);
  GstVideoFrame from, to;

  if (!gst_video_frame_map (&from, &self->packed, packed, GST_MAP_READ)) {
    gst_buffer_unref (out);
    return NULL;
  }
  if (!gst_video_frame_map (&to, &self->info, out, GST_MAP_WRITE)) {
    gst_video_frame_unmap (&from);
    gst_buffer_unref (out);
    return NULL;
  }
  gst_video_frame_copy (&to, &from);
  gst_video_frame_unmap (&to);
  gst_video_frame_unmap (&from);
  gst_buffer_copy_into (out, packed, GST_BUFFER_COPY_METADATA, 0, -1);
  return out;
}

/* The running time of the clock, or GST_CLOCK_TIME_NONE without one. */
static GstClockTime
running_time (GstZkpcivSrc *self)
{
  GstClock *clock = gst_element_get_clock (GST_ELEMENT (self));
  GstClockTime now, base;

  if (clock == NULL)
    return GST_CLOCK_TIME_NONE;
  now = gst_clock_get_time (clock);
  base = gst_element_get_base_time (GST_ELEMENT (self));
  gst_object_unref (clock);
  return now > base ? now - base : 0;
}

/* At a fixed rate, waits until the running time of the next picture and puts
 * that time in *slot. A picture that comes late by less than a frame keeps its
 * time; one later than that starts the count afresh, instead of bunching the
 * following ones up. Without a fixed rate or a clock, *slot is
 * GST_CLOCK_TIME_NONE. */
static GstFlowReturn
pace (GstZkpcivSrc *self, GstClockTime *slot)
{
  GstClock *clock;
  GstClockTime now;
  GstClockReturn ret;
  GstClockID id;

  *slot = GST_CLOCK_TIME_NONE;
  if (!GST_CLOCK_TIME_IS_VALID (self->duration))
    return GST_FLOW_OK;
  now = running_time (self);
  if (!GST_CLOCK_TIME_IS_VALID (now))
    return GST_FLOW_OK;
  if (self->pictures == 0 || now > self->next_time + self->duration)
    self->next_time = now;
  if (now >= self->next_time) {
    *slot = self->next_time;
    self->next_time += self->duration;
    return GST_FLOW_OK;
  }

  clock = gst_element_get_clock (GST_ELEMENT (self));
  if (clock == NULL)
    return GST_FLOW_OK;
  id = gst_clock_new_single_shot_id (clock,
      gst_element_get_base_time (GST_ELEMENT (self)) + self->next_time);
  GST_OBJECT_LOCK (self);
  if (g_atomic_int_get (&self->flushing)) {
    GST_OBJECT_UNLOCK (self);
    gst_clock_id_unref (id);
    gst_object_unref (clock);
    return GST_FLOW_FLUSHING;
  }
  self->clock_id = id;
  GST_OBJECT_UNLOCK (self);
  ret = gst_clock_id_wait (id, NULL);
  GST_OBJECT_LOCK (self);
  self->clock_id = NULL;
  GST_OBJECT_UNLOCK (self);
  gst_clock_id_unref (id);
  gst_object_unref (clock);
  if (ret == GST_CLOCK_UNSCHEDULED)
    return GST_FLOW_FLUSHING;
  *slot = self->next_time;
  self->next_time += self->duration;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_zkpciv_src_create (GstPushSrc *psrc, GstBuffer **outbuf)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (psrc);
  GstBuffer *buf;
  GstClockTime slot;
  GError *err = NULL;
  GstFlowReturn flow;

  if (GST_VIDEO_INFO_FORMAT (&self->packed) == GST_VIDEO_FORMAT_UNKNOWN)
    return GST_FLOW_NOT_NEGOTIATED;
  flow = pace (self, &slot);
  if (flow != GST_FLOW_OK)
    return flow;
  /* The picture is taken when the slave gets the request. */
  if (!GST_CLOCK_TIME_IS_VALID (slot))
    slot = running_time (self);

  buf =
      gst_buffer_new_allocate (NULL, GST_VIDEO_INFO_SIZE (&self->packed), NULL);
  if (!zk_link_read_picture (self->open_camera, buf, get_timeout (self),
          &self->flushing, &err)) {
    gst_buffer_unref (buf);
    if (err == NULL)
      return GST_FLOW_FLUSHING;
    POST_LINK_ERROR (self, err, NULL);
    return GST_FLOW_ERROR;
  }

  GST_BUFFER_PTS (buf) = slot;
  GST_BUFFER_DTS (buf) = slot;
  GST_BUFFER_DURATION (buf) = self->duration;
  GST_BUFFER_OFFSET (buf) = self->pictures;
  GST_BUFFER_OFFSET_END (buf) = ++self->pictures;

  if (!layout_is_default (&self->packed, &self->info)) {
    if (self->use_video_meta) {
      gst_buffer_add_video_meta_full (buf, GST_VIDEO_FRAME_FLAG_NONE,
          GST_VIDEO_INFO_FORMAT (&self->packed),
          GST_VIDEO_INFO_WIDTH (&self->packed),
          GST_VIDEO_INFO_HEIGHT (&self->packed),
          GST_VIDEO_INFO_N_PLANES (&self->packed), self->packed.offset,
          self->packed.stride);
    } else {
      GstBuffer *out = repack (self, buf);

      gst_buffer_unref (buf);
      if (out == NULL) {
        GST_ELEMENT_ERROR (self, RESOURCE, READ,
            ("Cannot lay the picture out for downstream"), (NULL));
        return GST_FLOW_ERROR;
      }
      buf = out;
    }
  }
  *outbuf = buf;
  return GST_FLOW_OK;
}

static gboolean
gst_zkpciv_src_unlock (GstBaseSrc *bsrc)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  GST_OBJECT_LOCK (self);
  g_atomic_int_set (&self->flushing, TRUE);
  if (self->clock_id)
    gst_clock_id_unschedule (self->clock_id);
  GST_OBJECT_UNLOCK (self);
  zk_link_wake ();
  return TRUE;
}

static gboolean
gst_zkpciv_src_unlock_stop (GstBaseSrc *bsrc)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  g_atomic_int_set (&self->flushing, FALSE);
  return TRUE;
}

/* Latency: a picture is there once the slave's reply has been seen, which the
 * library polls for, and the picture copied out of the frame buffer. The
 * element reads on request and loses nothing however long downstream takes,
 * so there is no upper bound. */
static gboolean
gst_zkpciv_src_query (GstBaseSrc *bsrc, GstQuery *query)
{
  GstZkpcivSrc *self = GST_ZKPCIV_SRC (bsrc);

  if (GST_QUERY_TYPE (query) == GST_QUERY_LATENCY) {
    guint64 bytes = GST_VIDEO_INFO_SIZE (&self->packed);
    GstClockTime min;

    if (bytes == 0)
      bytes = zk_picture_bytes (self->own_width, self->own_height);
    min = read_time (bytes);
    GST_DEBUG_OBJECT (self, "latency %" GST_TIME_FORMAT, GST_TIME_ARGS (min));
    gst_query_set_latency (query, TRUE, min, GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS (parent_class)->query (bsrc, query);
}

static void
gst_zkpciv_src_class_init (GstZkpcivSrcClass *klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *basesrc_class = GST_BASE_SRC_CLASS (klass);
  GstPushSrcClass *pushsrc_class = GST_PUSH_SRC_CLASS (klass);

  gobject_class->set_property = gst_zkpciv_src_set_property;
  gobject_class->get_property = gst_zkpciv_src_get_property;

  g_object_class_install_property (gobject_class, PROP_CAMERA,
      camera_param_new ());
  g_object_class_install_property (gobject_class, PROP_TIMEOUT,
      g_param_spec_uint ("timeout", "Timeout",
          "Seconds to wait for the slave chip's reply before failing with an "
          "error (0 = wait without limit)",
          0, G_MAXUINT / 2, DEFAULT_TIMEOUT,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
              GST_PARAM_MUTABLE_PLAYING));
  g_object_class_install_property (gobject_class, PROP_DRAIN,
      g_param_spec_boolean ("drain", "Drain",
          "Read away the replies that a former program of the chip left on "
          "its control port before the link comes up (FALSE: the application "
          "has done so itself)",
          DEFAULT_DRAIN,
          G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
              GST_PARAM_MUTABLE_READY));

  gst_element_class_set_static_metadata (element_class,
      "Slave chip camera source", "Source/Video",
      "Reads pictures from a camera of the slave media chip over PCI Express, as NV12",
      "zkpciv developers");
  gst_element_class_add_static_pad_template (element_class, &src_template);

  element_class->change_state = GST_DEBUG_FUNCPTR (gst_zkpciv_src_change_state);

  basesrc_class->start = GST_DEBUG_FUNCPTR (gst_zkpciv_src_start);
  basesrc_class->stop = GST_DEBUG_FUNCPTR (gst_zkpciv_src_stop);
  basesrc_class->fixate = GST_DEBUG_FUNCPTR (gst_zkpciv_src_fixate);
  basesrc_class->set_caps = GST_DEBUG_FUNCPTR (gst_zkpciv_src_set_caps);
  basesrc_class->decide_allocation =
      GST_DEBUG_FUNCPTR (gst_zkpciv_src_decide_allocation);
  basesrc_class->unlock = GST_DEBUG_FUNCPTR (gst_zkpciv_src_unlock);
  basesrc_class->unlock_stop = GST_DEBUG_FUNCPTR (gst_zkpciv_src_unlock_stop);
  basesrc_class->query = GST_DEBUG_FUNCPTR (gst_zkpciv_src_query);
  pushsrc_class->create = GST_DEBUG_FUNCPTR (gst_zkpciv_src_create);

  GST_DEBUG_CATEGORY_INIT (gst_zkpciv_src_debug, "zkpcivsrc", 0,
      "slave chip camera source");
}

static void
gst_zkpciv_src_init (GstZkpcivSrc *self)
{
  self->camera = DEFAULT_CAMERA;
  self->timeout = DEFAULT_TIMEOUT;
  self->drain = DEFAULT_DRAIN;
  self->open_camera = -1;
  self->own_width = ZK_PICTURE_DEFAULT_WIDTH;
  self->own_height = ZK_PICTURE_DEFAULT_HEIGHT;
  self->duration = GST_CLOCK_TIME_NONE;
  gst_video_info_init (&self->info);
  gst_video_info_init (&self->packed);
  gst_base_src_set_live (GST_BASE_SRC (self), TRUE);
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_TIME);
}
