/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The plugin: registers the source element zkpcivsrc and the device provider
 * of the slave chip's cameras.
 */
#include "gstzkpcivdevice.h"
#include "gstzkpcivsrc.h"

static gboolean
plugin_init (GstPlugin *plugin)
{
  gboolean ok = GST_ELEMENT_REGISTER (zkpcivsrc, plugin);

  return GST_DEVICE_PROVIDER_REGISTER (zkpcivdeviceprovider, plugin) && ok;
}

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, zkpcivsrc,
    "Cameras of the slave media chip", plugin_init, ZK_PLUGIN_VERSION, "LGPL",
    "zkpciv", "zkpciv")
