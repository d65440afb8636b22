/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The camera link of the process: the element's library calls, made in turn
 * on the front ends' core's worker thread and waited for with a time limit,
 * and the element's record of the sizes in the library's camera table.
 */
#include "zkpcivlink.h"

#include <string.h>

#include <zkfront/call.h>
#include <zkfront/devices.h>
#include <zkfront/link.h>

#include "sample_pciv_host.h"
#include <zkfront/camera_rules.h>

typedef enum {
  LINK_CAMERA_IDS,
  LINK_OPEN,
  LINK_CLOSE,
  LINK_GET_SIZE,
  LINK_CLAIM_SIZE,
  LINK_READ,
} ZkLinkOp;

/* What a job's result means beyond the library's own 1 and 0. */
#define JOB_CONFLICT                                                           \
  (-101) /* the camera streams at another size in this process */
#define JOB_TOO_SMALL (-102) /* the camera's picture would not fit the buffer */

/* One library call. The caller and the core's worker each hold a reference, so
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
} ZkLinkJob;

static GMutex link_lock;
static gboolean sizes_known; /* the table below is set up; under link_lock */

/* Per camera, under link_lock: the picture size that the library's camera
 * table holds (it takes the size of every successful set, and the slave's
 * answer to every size read as it came), written on the core's worker only;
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

/* The link came up: the library's camera table holds the usual size for each
 * camera. Once per process, before the element's first camera call. */
static void
sizes_start (void)
{
  g_mutex_lock (&link_lock);
  if (!sizes_known) {
    for (gint i = 0; i < SAMPLE_PCIV_MAX_CAMERA; i++) set_lib_size (i, 0, 0);
    for (gint i = 0; i < ZK_CAMERA_COUNT; i++)
      set_lib_size (i, ZK_PICTURE_DEFAULT_WIDTH, ZK_PICTURE_DEFAULT_HEIGHT);
    sizes_known = TRUE;
  }
  g_mutex_unlock (&link_lock);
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

/* The job on the core's worker, with the reference its caller gave it. */
static void
job_fn (void *arg)
{
  ZkLinkJob *job = arg;

  job_run (job);
  /* The picture is written: the buffer is unmapped before its caller, and
   * so anyone downstream, may see it again. */
  if (job->mapped) {
    gst_buffer_unmap (job->buffer, &job->map);
    job->mapped = FALSE;
    gst_buffer_unref (job->buffer);
    job->buffer = NULL;
  }
}

/* The worker's reference of a job whose caller stopped waiting: given back once
 * the job has run, or at once when it was taken back before its turn. */
static void
job_release (void *arg)
{
  job_unref (arg);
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

/* A sentence of the core's as an error message: with a capital letter. */
static void
set_error (GError **error, GQuark domain, gint code, const char *sentence)
{
  if (sentence[0] == '\0')
    g_set_error_literal (error, domain, code, "The slave chip's link failed");
  else
    g_set_error (error, domain, code, "%c%s", g_ascii_toupper (sentence[0]),
        sentence + 1);
}

/* Sets the error of a call that did not end DONE; none for a cancelled one. */
static void
call_error (zkfront_call_status status, const gchar *what, guint timeout_s,
    GError **error)
{
  char why[512];

  if (status == ZKFRONT_CALL_CANCELLED)
    return;
  zkfront_call_report (status, what, timeout_s, why, sizeof why);
  set_error (error, GST_RESOURCE_ERROR,
      status == ZKFRONT_CALL_FAILED ? ZK_LINK_ERR_LINK : ZK_LINK_ERR_TIMEOUT,
      why);
}

/* Makes the call on the core's worker and waits for it. TRUE when it ran;
 * FALSE with an error when the time ran out or the link is stuck, and FALSE
 * without one when the caller was cancelled. The caller keeps its reference. */
static gboolean
job_call (ZkLinkJob *job, const gchar *what, guint timeout_s,
    const gboolean *cancel, GError **error)
{
  zkfront_call_opts opts = { 0 };
  zkfront_call_status status;

  if (cancel != NULL && g_atomic_int_get ((const gint *) cancel))
    return FALSE;
  opts.what = what;
  opts.timeout_s = timeout_s;
  opts.on_worker = 1;
  opts.cancel = (const volatile int *) cancel;
  opts.release = job_release;
  g_atomic_int_inc (&job->refs);
  status = zkfront_call (job_fn, job, &opts);
  /* TIMEOUT and CANCELLED: job_release has the worker's reference; otherwise
   * it is ours to give back. */
  if (status != ZKFRONT_CALL_TIMEOUT && status != ZKFRONT_CALL_CANCELLED)
    job_unref (job);
  if (status == ZKFRONT_CALL_DONE)
    return TRUE;
  call_error (status, what, timeout_s, error);
  return FALSE;
}

void
zk_link_wake (void)
{
  zkfront_call_wake ();
}

/* The device nodes that MediaLibInit needs: without /dev/pcie_dma it would end
 * the process, so a missing node is found here first, and the error gives the
 * line that runs this program on the virtual board. */
gboolean
zk_link_devices_present (GError **error)
{
  zkfront_devices devices;
  char why[sizeof devices.missing_text + sizeof devices.run_line + 128];

  if (zkfront_check_devices (NULL, 0, NULL, &devices) == 0)
    return TRUE;
  zkfront_devices_sentence (&devices, why, sizeof why);
  set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_NO_DEVICE, why);
  return FALSE;
}

gboolean
zk_link_bring_up (guint timeout_s, gboolean drain, const gboolean *cancel,
    GError **error)
{
  zkfront_up_opts opts = { 0 };
  zkfront_call_status call = ZKFRONT_CALL_DONE;
  char why[512];

  if (!zkfront_link_is_up () && !zk_link_devices_present (error))
    return FALSE;
  opts.call.what = "the link bring-up (MediaLibInit)";
  opts.call.timeout_s = timeout_s;
  opts.call.on_worker = 1;
  opts.call.cancel = (const volatile int *) cancel;
  opts.drain = drain;
  switch (zkfront_bring_up (&opts, why, sizeof why, &call, NULL)) {
    case ZKFRONT_UP_OK:
      sizes_start ();
      return TRUE;
    case ZKFRONT_UP_BUSY:
      g_set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_BUSY, "%s", why);
      return FALSE;
    case ZKFRONT_UP_NO_DEVICE:
      set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_NO_DEVICE, why);
      return FALSE;
    case ZKFRONT_UP_FAILED:
      set_error (error, GST_RESOURCE_ERROR, ZK_LINK_ERR_LINK, why);
      return FALSE;
    case ZKFRONT_UP_CALL:
    default:
      if (call != ZKFRONT_CALL_CANCELLED)
        set_error (error, GST_RESOURCE_ERROR,
            call == ZKFRONT_CALL_FAILED ? ZK_LINK_ERR_LINK :
                                          ZK_LINK_ERR_TIMEOUT,
            why);
      return FALSE;
  }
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
