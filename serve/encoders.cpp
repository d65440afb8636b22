/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The encoders chosen at start and the elements the streams need. */
#include "encoders.h"

#include <cstdio>
#include <cstdlib>

#include <gst/gst.h>

namespace zkserve {

bool HasElement(const char *element)
{
    GstElementFactory *f = gst_element_factory_find(element);
    if (f == nullptr)
        return false;
    gst_object_unref(f);
    return true;
}

bool ChooseEncoders(const Options &o, Encoders &e)
{
    if (HasElement("v4l2jpegenc")) {
        e.jpeg_name = "v4l2jpegenc";
        e.jpeg = "v4l2jpegenc extra-controls=\"controls,compression_quality=" + std::to_string(o.jpeg_quality) + "\"";
        std::printf("zkcam-serve: JPEG by v4l2jpegenc: the host's hardware encoder\n");
    } else if (HasElement("jpegenc")) {
        e.jpeg_name = "jpegenc";
        e.jpeg = "jpegenc quality=" + std::to_string(o.jpeg_quality);
        std::printf("zkcam-serve: JPEG by jpegenc (software): no hardware JPEG encoder (v4l2jpegenc) here\n");
    } else if (o.http || o.codec == Codec::Mjpeg) {
        std::fprintf(stderr, "zkcam-serve: no JPEG encoder (jpegenc, in gstreamer1.0-plugins-good)\n");
        return false;
    }
    // H.264 for RTSP, or for the pushes or the recording, which send and keep
    // H.264 whatever the RTSP side serves.
    if (o.codec != Codec::H264 && o.push.empty() && o.record.dir.empty())
        return true;
    const std::string kbps = std::to_string(o.bitrate_kbps);
    // The whole picture anew at least every second (a key frame, or x264's
    // refresh); a client joining gets a key frame at once anyway.
    const std::string gop = std::to_string(o.fps);
    const std::string sub_kbps = std::to_string(o.sub_bitrate_kbps), sub_gop = std::to_string(o.sub_fps);
    if (HasElement("v4l2h264enc")) {
        e.h264_name = "v4l2h264enc";
        e.h264 = "v4l2h264enc extra-controls=\"controls,video_bitrate=" + std::to_string(o.bitrate_kbps * 1000) +
            ",h264_i_frame_period=" + gop + "\"";
        e.h264_sub =
            "v4l2h264enc extra-controls=\"controls,video_bitrate=" + std::to_string(o.sub_bitrate_kbps * 1000) +
            ",h264_i_frame_period=" + sub_gop + "\"";
        std::printf("zkcam-serve: H.264 by v4l2h264enc: the host's hardware encoder\n");
    } else if (HasElement("x264enc")) {
        e.h264_name = "x264enc";
        // The picture is refreshed a column at a time over the interval, not by a
        // key frame every second: a key frame takes longer to encode, send and
        // decode than the pictures between, and with the one after it made the
        // slowest pictures of every client.
        // The refresh is x264's own option, not the element's intra-refresh
        // property: with the property set, the element turns the key frame a
        // joining client asks for into the start of a new refresh, and decoders
        // that wait for a key frame (openh264dec) never showed a picture. So the
        // stream has one at its start and one for each client that joins.
        e.h264 = "x264enc tune=zerolatency speed-preset=ultrafast bitrate=" + kbps + " key-int-max=" + gop +
            " option-string=intra-refresh=1";
        e.h264_sub = "x264enc tune=zerolatency speed-preset=ultrafast bitrate=" + sub_kbps + " key-int-max=" + sub_gop +
            " option-string=intra-refresh=1";
        std::printf(
            "zkcam-serve: H.264 by x264enc (software, tune=zerolatency, speed-preset=ultrafast, intra refresh): no "
            "hardware H.264 encoder (v4l2h264enc) here\n");
    } else {
        std::fprintf(stderr,
                     "zkcam-serve: no H.264 encoder (x264enc is in gstreamer1.0-plugins-ugly); "
                     "--codec mjpeg needs none\n");
        return false;
    }
    return true;
}

bool ElementsPresent(const Options &o)
{
    struct Need {
        const char *element, *package;
        bool needed;
        bool webrtc = false; // needed for WebRTC alone
    };
    const Need needs[] = {
        {"zkpcivsrc", "gstreamer1.0-zkpciv", true},
        {"appsrc", "gstreamer1.0-plugins-base", true},
        {"appsink", "gstreamer1.0-plugins-base", true},
        {"h264parse", "gstreamer1.0-plugins-bad", o.codec == Codec::H264 || !o.record.dir.empty()},
        {"rtph264pay", "gstreamer1.0-plugins-good", o.codec == Codec::H264},
        {"rtpjpegpay", "gstreamer1.0-plugins-good", o.codec == Codec::Mjpeg},
        {"videorate", "gstreamer1.0-plugins-base", true},
        {"videoscale", "gstreamer1.0-plugins-base", true},
        {"webrtcbin", "gstreamer1.0-plugins-bad", WebrtcServed(o), true},
        {"dtlssrtpenc", "gstreamer1.0-plugins-bad", WebrtcServed(o), true},
        {"nicesink", "gstreamer1.0-nice", WebrtcServed(o), true},
        {"nicesrc", "gstreamer1.0-nice", WebrtcServed(o), true},
    };
    bool ok = true;
    for (const Need &n : needs) {
        if (!n.needed || HasElement(n.element))
            continue;
        std::fprintf(stderr, "zkcam-serve: no GStreamer element %s (package %s)%s\n", n.element, n.package,
                     n.webrtc ? "; --no-webrtc needs none" : "");
        ok = false;
    }
    if (!HasElement("zkpcivsrc"))
        std::fprintf(stderr,
                     "zkcam-serve: GStreamer looks for zkpcivsrc in GST_PLUGIN_PATH (%s) and its system "
                     "directory; a build tree's zkcam-serve uses the build's own\n",
                     std::getenv("GST_PLUGIN_PATH") ? std::getenv("GST_PLUGIN_PATH") : "not set");
    return ok;
}

} // namespace zkserve
