/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera link of the process: one link thread that makes the library's
 * camera calls in turn, and callers that wait for their call with a time limit.
 */
#include "zkpcivlink.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "sample_pciv_host.h"
#include <zkfront/camera_rules.h>
#include "zk_chip_lock.h"

typedef enum {
  LINK_BRING_UP,
  LINK_CAMERA_IDS,
  LINK_OPEN,
  LINK_CLOSE,
  LINK_GET_SIZE,
  LINK_CLAIM_SIZE,
  LINK_READ,
} ZkLinkOp;

/* What a job's result means beyond the library's own 1 and 0. */
#define JOB_LOCKED (-100) /* another program has the chip */
#define JOB_CONFLICT                                                           \
  (-101) /* the camera streams at another size in this process */
#define JOB_TOO_SMALL (-102) /* the camera's picture would not fit the buffer */

/* One library call. The caller and the link thread each hold a reference, so
 * a call that the caller gave up on still has its picture buffer until the
 * library has finished writing into it. */
typedef struct {
  gint refs;
  ZkLinkOp op;
  gint camera;
  gint width, height;
  GstBuffer *buffer;
  GstMapInfo map;
  gboolean mapped;
  gint32 ids[SAMPLE_PCIV_MAX_CAMERA];
  gint32 count;
  gint32 result;
  gint32 length;
  gchar *why; /* the reason of a JOB_ result */
  gboolean done; /* under link_lock */
} ZkLinkJob;

static GMutex link_lock;
static GCond link_cond;
static GAsyncQueue *link_queue;
static GThread *link_thread;
static gboolean link_up; /* MediaLibInit has succeeded; under link_lock */
static gchar
    *link_stuck; /* the call that never got its reply; under link_lock */

/* Per camera, under link_lock: the picture size that the library's camera
 * table holds (it takes the size of every successful set, and the slave's
 * answer to every size read as it came), written on the link thread only;
 * and the size that the process's elements stream at, with their number.
 * The library keeps one size per camera for the whole process, so every
 * element on a camera must use the same one. */
static gint lib_width[SAMPLE_PCIV_MAX_CAMERA],
    lib_height[SAMPLE_PCIV_MAX_CAMERA];
static gint claim_users[SAMPLE_PCIV_MAX_CAMERA];
static gint claim_width[SAMPLE_PCIV_MAX_CAMERA],
    claim_height[SAMPLE_PCIV_MAX_CAMERA];

static gboolean
camera_slot (gint camera)
{
  return camera >= 0 && camera < SAMPLE_PCIV_MAX_CAMERA;
}

static void
job_unref (ZkLinkJob *job)
{
  if (!g_atomic_int_dec_and_test (&job->refs))
    return;
  if (job->mapped)
    gst_buffer_unmap (job->buffer, &job->map);
  if (job->buffer)
    gst_buffer_unref (job->buffer);
  g_free (job->why);
  g_free (job);
}

/* The library's size for the camera changed; under link_lock. */
static void
set_lib_size (gint camera, gint width, gint height)
{
  if (camera_slot (camera)) {
    lib_width[camera] = width;
    lib_height[camera] = height;
  }
}

static void
run_bring_up (ZkLinkJob *job)
{
  char why[160];
  gboolean up;

  g_mutex_lock (&link_lock);
  up = link_up;
  g_mutex_unlock (&link_lock);
  if (up) {
    job->result = 1;
    return;
  }
  /* One program per chip: another one's requests would take our replies. */
  if (zk_chip_lock_slave (why, sizeof why) != 0) {
    job->result = JOB_LOCKED;
    job->why = g_strdup (why);
    return;
  }
  /* MediaLibInit succeeds once per process: a second call fails because
   * the control port is open already. */
  job->result = MediaLibInit ();
  if (job->result == 1) {
    g_mutex_lock (&link_lock);
    link_up = TRUE;
    for (gint i = 0; i < SAMPLE_PCIV_MAX_CAMERA; i++) set_lib_size (i, 0, 0);
    for (gint i = 0; i < ZK_CAMERA_COUNT; i++)
      set_lib_size (i, ZK_PICTURE_DEFAULT_WIDTH, ZK_PICTURE_DEFAULT_HEIGHT);
    g_mutex_unlock (&link_lock);
  }
}

static void
run_claim_size (ZkLinkJob *job)
{
  gint c = job->camera;
  int32_t size[2] = { job->width, job->height };
  gboolean shared = FALSE;

  g_mutex_lock (&link_lock);
  if (camera_slot (c) && claim_users[c] > 0) {
    if (claim_width[c] != job->width || claim_height[c] != job->height) {
      job->result = JOB_CONFLICT;
      job->why = g_strdup_printf (
          "Camera %d streams %dx%d pictures in this "
          "process already, and the library has one size per camera: another "
          "element on it cannot have %dx%d",
          c, claim_width[c], claim_height[c], job->width, job->height);
      g_mutex_unlock (&link_lock);
      return;
    }
    shared = TRUE;
    /* A size read since may have left another size in the library's table. */
    if (lib_width[c] == job->width && lib_height[c] == job->height) {
      claim_users[c]++;
      job->result = 1;
      g_mutex_unlock (&link_lock);
      return;
    }
  }
  g_mutex_unlock (&link_lock);

  job->result = SetCameraProperty (c, SAMPLE_PCIV_CAM_PROP_SIZE, size);
  if (job->result == 1 && camera_slot (c)) {
    g_mutex_lock (&link_lock);
    set_lib_size (c, size[0], size[1]);
    claim_users[c] = shared ? claim_users[c] + 1 : 1;
    claim_width[c] = size[0];
    claim_height[c] = size[1];
    g_mutex_unlock (&link_lock);
  }
}

static void
run_read (ZkLinkJob *job)
{
  gint c = job->camera;
  int32_t len = 0;
  guint64 bytes;
  gint w = 0, h = 0;

  /* The library writes a picture of the size in its camera table, whatever
   * the buffer holds: never let it write past the buffer. */
  g_mutex_lock (&link_lock);
  if (camera_slot (c)) {
    w = lib_width[c];
    h = lib_height[c];
  }
  g_mutex_unlock (&link_lock);
  bytes = zk_picture_bytes (w, h);
  if (w < 0 || h < 0 || bytes > job->map.size) {
    job->result = JOB_TOO_SMALL;
    job->why =
        g_strdup_printf ("Camera %d would write a %dx%d picture "
                         "(%" G_GUINT64_FORMAT
                         " bytes) into a buffer of %" G_GSIZE_FORMAT " bytes",
            c, w, h, bytes, job->map.size);
    return;
  }
  job->result = ReadFrameFromCamera (c, job->map.data, &len);
  job->length = len;
}

static void
job_run (ZkLinkJob *job)
{
  int32_t size[2] = { 0, 0 };

  switch (job->op) {
    case LINK_BRING_UP:
      run_bring_up (job);
      break;
    case LINK_CAMERA_IDS:
      job->result = QueryCameraIds (job->ids, &job->count);
      break;
    case LINK_OPEN:
      job->result = OpenCamera (job->camera);
      break;
    case LINK_CLOSE:
      job->result = CloseCamera (job->camera);
      break;
    case LINK_GET_SIZE:
      job->result =
          GetCameraProperty (job->camera, SAMPLE_PCIV_CAM_PROP_SIZE, size);
      if (job->result == 1) {
        /* The library's table has taken the answer as it came. */
        job->width = size[0];
        job->height = size[1];
        g_mutex_lock (&link_lock);
        set_lib_size (job->camera, size[0], size[1]);
        g_mutex_unlock (&link_lock);
      }
      break;
    case LINK_CLAIM_SIZE:
      run_claim_size (job);
      break;
    case LINK_READ:
      run_read (job);
      break;
  }
}

static gpointer
link_thread_main (gpointer unused)
{
  (void) unused;
  for (;;) {
    ZkLinkJob *job = g_async_queue_pop (link_queue);

    job_run (job);
    /* The picture is written: the buffer is unmapped before its caller, and
     * so anyone downstream, may see it again. */
    if (job->mapped) {
      gst_buffer_unmap (job->buffer, &job->map);
      job->mapped = FALSE;
      gst_buffer_unref (job->buffer);
      job->buffer = NULL;
    }
    g_mutex_lock (&link_lock);
    job->done = TRUE;
    g_cond_broadcast (&link_cond);
    g_mutex_unlock (&link_lock);
    job_unref (job);
  }
  return NULL;
}

static ZkLinkJob *
job_new (ZkLinkOp op, gint camera)
{
  ZkLinkJob *job = g_new0 (ZkLinkJob, 1);

  job->refs = 1;
  job->op = op;
  job->camera = camera;
  return job;
}

static gboolean
cancelled (const gboolean *cancel)
{
  return cancel != NULL && g_atomic_int_get ((const gint *) cancel);
}

/* Hands the call to the link thread and waits for it. TRUE when it ran;
 * FALSE with an error when the time ran out or the link is stuck, and FALSE
 * without one when the caller was cancelled. The caller keeps its reference. */
static gboolean
job_call (ZkLinkJob *job, const gchar *what, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  gint64 end =
      g_get_monotonic_time () + (gint64) timeout_s * G_TIME_SPAN_SECOND;
  gboolean done;

  g_mutex_lock (&link_lock);
  if (link_stuck != NULL) {
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_TIMEOUT,
        "The link to the slave chip is stuck: %s never got its reply, "
        "so %s cannot be made",
        link_stuck, what);
    g_mutex_unlock (&link_lock);
    return FALSE;
  }
  if (link_thread == NULL) {
    link_queue = g_async_queue_new ();
    link_thread = g_thread_new ("zkpciv-link", link_thread_main, NULL);
  }
  g_atomic_int_inc (&job->refs);
  g_async_queue_push (link_queue, job);

  while (!job->done && !cancelled (cancel)) {
    if (timeout_s == 0)
      g_cond_wait (&link_cond, &link_lock);
    else if (!g_cond_wait_until (&link_cond, &link_lock, end) && !job->done)
      break;
  }
  done = job->done;
  if (!done && !cancelled (cancel)) {
    /* The library is still waiting for the slave and will go on waiting:
     * nothing else can use the control port now. */
    link_stuck = g_strdup (what);
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_TIMEOUT,
        "No reply from the slave chip in %u s (%s)", timeout_s, what);
  }
  g_mutex_unlock (&link_lock);
  return done;
}

void
zk_link_wake (void)
{
  g_mutex_lock (&link_lock);
  g_cond_broadcast (&link_cond);
  g_mutex_unlock (&link_lock);
}

/* The device nodes that MediaLibInit needs: without /dev/pcie_dma it would end
 * the process, so a missing node is found here first. */
gboolean
zk_link_devices_present (GError **error)
{
  static const char *const nodes[] = { ZK_MCC_DEV_PATH, ZK_PCIE_DMA_DEV_PATH };

  for (guint i = 0; i < G_N_ELEMENTS (nodes); i++) {
    int fd = open (nodes[i], O_RDWR | O_CLOEXEC);

    if (fd < 0) {
      int err = errno;

      g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_NO_DEVICE,
          "Cannot open %s: %s. On a development machine without the slave chip, "
          "run the pipeline on the virtual board: zkboard run -- gst-launch-1.0 ...",
          nodes[i], g_strerror (err));
      return FALSE;
    }
    close (fd);
  }
  return TRUE;
}

gboolean
zk_link_bring_up (guint timeout_s, const gboolean *cancel, GError **error)
{
  ZkLinkJob *job;
  gboolean up;

  g_mutex_lock (&link_lock);
  up = link_up;
  g_mutex_unlock (&link_lock);
  if (up)
    return TRUE;
  if (!zk_link_devices_present (error))
    return FALSE;

  job = job_new (LINK_BRING_UP, 0);
  if (!job_call (job, "the link bring-up (MediaLibInit)", timeout_s, cancel,
          error)) {
    job_unref (job);
    return FALSE;
  }
  up = job->result == 1;
  if (job->result == JOB_LOCKED)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_BUSY, "%s", job->why);
  else if (!up)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_LINK,
        "The link to the slave chip did not come up (MediaLibInit returned %d)",
        (int) job->result);
  job_unref (job);
  return up;
}

gboolean
zk_link_camera_ids (gint *ids, gint max_ids, gint *count, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  ZkLinkJob *job = job_new (LINK_CAMERA_IDS, 0);
  gboolean ok;

  if (!job_call (job, "the camera list", timeout_s, cancel, error)) {
    job_unref (job);
    return FALSE;
  }
  ok = job->result == 1;
  if (ok) {
    *count = MIN (MIN (job->count, max_ids), SAMPLE_PCIV_MAX_CAMERA);
    for (gint i = 0; i < *count; i++) ids[i] = job->ids[i];
  } else {
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_REFUSED,
        "The library could not list the cameras");
  }
  job_unref (job);
  return ok;
}

static gboolean
camera_call (ZkLinkOp op, gint camera, const gchar *what, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  ZkLinkJob *job = job_new (op, camera);
  gboolean ok;

  if (!job_call (job, what, timeout_s, cancel, error)) {
    job_unref (job);
    return FALSE;
  }
  ok = job->result == 1;
  if (!ok)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_REFUSED,
        "The library refused %s for camera %d", what, camera);
  job_unref (job);
  return ok;
}

gboolean
zk_link_open_camera (gint camera, guint timeout_s, const gboolean *cancel,
    GError **error)
{
  return camera_call (LINK_OPEN, camera, "opening the camera", timeout_s,
      cancel, error);
}

gboolean
zk_link_close_camera (gint camera, guint timeout_s, const gboolean *cancel,
    GError **error)
{
  return camera_call (LINK_CLOSE, camera, "closing the camera", timeout_s,
      cancel, error);
}

gboolean
zk_link_camera_size (gint camera, gint *width, gint *height, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  ZkLinkJob *job = job_new (LINK_GET_SIZE, camera);
  gboolean ok;

  if (!job_call (job, "reading the picture size", timeout_s, cancel, error)) {
    job_unref (job);
    return FALSE;
  }
  ok = job->result == 1;
  if (ok) {
    *width = job->width;
    *height = job->height;
  } else {
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_REFUSED,
        "Camera %d did not report its picture size", camera);
  }
  job_unref (job);
  return ok;
}

gboolean
zk_link_claim_size (gint camera, gint width, gint height, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  ZkLinkJob *job = job_new (LINK_CLAIM_SIZE, camera);
  gboolean ok;

  job->width = width;
  job->height = height;
  if (!job_call (job, "setting the picture size", timeout_s, cancel, error)) {
    job_unref (job);
    return FALSE;
  }
  ok = job->result == 1;
  if (job->result == JOB_CONFLICT)
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, "%s",
        job->why);
  else if (!ok)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_REFUSED,
        "Camera %d refused the picture size %dx%d", camera, width, height);
  job_unref (job);
  return ok;
}

void
zk_link_release_size (gint camera)
{
  g_mutex_lock (&link_lock);
  if (camera_slot (camera) && claim_users[camera] > 0)
    claim_users[camera]--;
  g_mutex_unlock (&link_lock);
}

gboolean
zk_link_shared_size (gint camera, gint *width, gint *height)
{
  gboolean shared = FALSE;

  g_mutex_lock (&link_lock);
  if (camera_slot (camera) && claim_users[camera] > 0) {
    *width = claim_width[camera];
    *height = claim_height[camera];
    shared = TRUE;
  }
  g_mutex_unlock (&link_lock);
  return shared;
}

gboolean
zk_link_read_picture (gint camera, GstBuffer *buffer, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  ZkLinkJob *job = job_new (LINK_READ, camera);
  gsize want = gst_buffer_get_size (buffer);
  gboolean ok;

  if (!gst_buffer_map (buffer, &job->map, GST_MAP_WRITE)) {
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_READ,
        "Cannot map the picture buffer for writing");
    job_unref (job);
    return FALSE;
  }
  job->buffer = gst_buffer_ref (buffer);
  job->mapped = TRUE;
  if (!job_call (job, "a picture read", timeout_s, cancel, error)) {
    job_unref (job);
    return FALSE;
  }
  ok = job->result == 1 && (gsize) job->length == want;
  if (job->result == JOB_TOO_SMALL)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_READ, "%s", job->why);
  else if (job->result != 1)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_READ,
        "Camera %d delivered no picture", camera);
  else if (!ok)
    g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_READ,
        "Camera %d delivered %d bytes instead of %" G_GSIZE_FORMAT, camera,
        (int) job->length, want);
  job_unref (job);
  return ok;
}
