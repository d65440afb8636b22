/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The device provider of the slave chip's cameras: gst-device-monitor-1.0 and
 * GstDeviceMonitor list each camera as a Video/Source whose element is a
 * zkpcivsrc on that camera.
 */
#ifndef GST_ZKPCIV_DEVICE_H
#define GST_ZKPCIV_DEVICE_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ZKPCIV_DEVICE_PROVIDER (gst_zkpciv_device_provider_get_type ())
G_DECLARE_FINAL_TYPE (GstZkpcivDeviceProvider, gst_zkpciv_device_provider, GST,
    ZKPCIV_DEVICE_PROVIDER, GstDeviceProvider)

#define GST_TYPE_ZKPCIV_DEVICE (gst_zkpciv_device_get_type ())
G_DECLARE_FINAL_TYPE (GstZkpcivDevice, gst_zkpciv_device, GST, ZKPCIV_DEVICE,
    GstDevice)

GST_DEVICE_PROVIDER_REGISTER_DECLARE (zkpcivdeviceprovider);

G_END_DECLS

#endif /* GST_ZKPCIV_DEVICE_H */
