/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device provider of the slave chip's cameras.
 *
 * Listing the cameras needs neither the slave nor the link: the library lists
 * its cameras without asking the slave, so a probe only checks that the
 * devices are there. It leaves the chip alone (no link bring-up, no chip
 * lock), and a program that streams a camera meanwhile is not disturbed.
 */
#include "gstzkpcivdevice.h"

#include "gstzkpcivsrc.h"
#include "sample_pciv_host.h"
#include <zkfront/camera_rules.h>
#include "zkpcivlink.h"

/* Turns the camera indices reported by the link layer into GstDevice objects that applications can
   list. A probe builds one device per existing camera, with caps and properties to show and filter
   by. The index stored in the device is what later ties a newly created zkpcivsrc to that camera. */
GST_DEBUG_CATEGORY_STATIC (gst_zkpciv_device_debug);
#define GST_CAT_DEFAULT gst_zkpciv_device_debug

/* In seconds, like the element's "timeout" property, which goes to the same link calls. */
#define PROBE_TIMEOUT 5

struct _GstZkpcivDevice {
  GstDevice parent;
  /* Not a GObject property; device_new() sets it right after construction. */
  gint camera;
};

struct _GstZkpcivDeviceProvider {
  GstDeviceProvider parent;
};

G_DEFINE_TYPE (GstZkpcivDevice, gst_zkpciv_device, GST_TYPE_DEVICE);
G_DEFINE_TYPE (GstZkpcivDeviceProvider, gst_zkpciv_device_provider,
    GST_TYPE_DEVICE_PROVIDER);
GST_DEVICE_PROVIDER_REGISTER_DEFINE (zkpcivdeviceprovider,
    "zkpcivdeviceprovider", GST_RANK_PRIMARY, GST_TYPE_ZKPCIV_DEVICE_PROVIDER);

static GstElement *
gst_zkpciv_device_create_element (GstDevice *device, const gchar *name)
{
  GstZkpcivDevice *self = GST_ZKPCIV_DEVICE (device);
  GstElement *elem = gst_element_factory_make ("zkpcivsrc", name);

  /* The factory gives NULL when zkpcivsrc is not registered, and that NULL is passed on. The
     camera has to be set before READY, where the element reads it to open the camera. */
  if (elem)
    g_object_set (elem, "camera", self->camera, NULL);
  return elem;
}

static void
gst_zkpciv_device_class_init (GstZkpcivDeviceClass *klass)
{
  GST_DEVICE_CLASS (klass)->create_element = gst_zkpciv_device_create_element;
}

static void
gst_zkpciv_device_init (GstZkpcivDevice *self)
{
  (void) self;
}

static GstDevice *
device_new (gint camera)
{
  static GstStaticCaps caps = GST_STATIC_CAPS (ZKPCIV_SRC_CAPS);
  GstZkpcivDevice *device;
  gchar *name = g_strdup_printf ("Slave chip camera %d", camera);
  /* Parsed once and cached; each call returns a new reference, released below. */
  GstCaps *c = gst_static_caps_get (&caps);
  GstStructure *props = gst_structure_new ("zkpciv-proplist", "device.api",
      G_TYPE_STRING, "zkpciv", "device.path", G_TYPE_STRING, ZK_MCC_DEV_PATH,
      "zkpciv.camera", G_TYPE_INT, camera, NULL);

  /* The device takes its own copies or references of these values, so the local ones are freed
     afterwards. */
  device = g_object_new (GST_TYPE_ZKPCIV_DEVICE, "display-name", name, "caps",
      c, "device-class", "Video/Source", "properties", props, NULL);
  device->camera = camera;
  g_free (name);
  gst_caps_unref (c);
  gst_structure_free (props);
  return GST_DEVICE (device);
}

static GList *
gst_zkpciv_device_provider_probe (GstDeviceProvider *provider)
{
  gint ids[SAMPLE_PCIV_MAX_CAMERA];
  gint count = 0;
  GList *devices = NULL;
  GError *err = NULL;

  /* The indices are asked for only if the devices are present. Either failure is logged and gives
     an empty list. */
  if (!zk_link_devices_present (&err) ||
      !zk_link_camera_ids (ids, G_N_ELEMENTS (ids), &count, PROBE_TIMEOUT, NULL,
          &err)) {
    GST_INFO_OBJECT (provider, "no cameras: %s", err ? err->message : "");
    g_clear_error (&err);
    return NULL;
  }
  /* Walking backwards while prepending keeps the link's order: 0, 1, 2 is listed as 0, 1, 2. */
  for (gint i = count - 1; i >= 0; i--)
    if (zk_camera_exists (ids[i]))
      devices = g_list_prepend (devices, device_new (ids[i]));
  return devices;
}

static void
gst_zkpciv_device_provider_class_init (GstZkpcivDeviceProviderClass *klass)
{
  GstDeviceProviderClass *dp_class = GST_DEVICE_PROVIDER_CLASS (klass);

  /* With no start or stop method set, the provider can be probed but does not report cameras that
     come or go. */
  dp_class->probe = gst_zkpciv_device_provider_probe;
  gst_device_provider_class_set_static_metadata (dp_class,
      "Slave chip camera provider", "Source/Video",
      "Lists the cameras of the slave media chip", "zkpciv developers");
  GST_DEBUG_CATEGORY_INIT (gst_zkpciv_device_debug, "zkpcivdevice", 0,
      "slave chip camera provider");
}

static void
gst_zkpciv_device_provider_init (GstZkpcivDeviceProvider *self)
{
  (void) self;
}
