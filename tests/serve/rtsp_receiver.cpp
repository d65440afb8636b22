/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A relay for the push tests: an RTSP server on 127.0.0.1 that takes a stream
 * by ANNOUNCE and RECORD at /push (gst-rtsp-server in record mode) and keeps its
 * H.264, byte-stream, in a file. With a login file (user:password on its first
 * line), only that user may record, by digest.
 * Usage: rtsp_receiver [--port N] OUT [LOGIN-FILE]; prints "port N" once it
 * listens (on a free port without --port), and ends on SIGTERM or SIGINT.
 */
#include <cstdio>
#include <fstream>
#include <string>

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

int main(int argc, char **argv)
{
    std::string port = "0";
    if (argc >= 3 && std::string(argv[1]) == "--port") {
        port = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: rtsp_receiver [--port N] OUT [LOGIN-FILE]\n");
        return 2;
    }
    gst_init(nullptr, nullptr);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, port.c_str());
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gchar *out = g_strescape(argv[1], nullptr);
    const std::string launch = std::string(
                                   "( rtph264depay name=depay0 ! h264parse ! "
                                   "video/x-h264,stream-format=byte-stream,alignment=au ! filesink "
                                   "location=\"") +
        out + "\" )";
    g_free(out);
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_transport_mode(factory, GST_RTSP_TRANSPORT_MODE_RECORD);
    gst_rtsp_media_factory_set_protocols(factory, GST_RTSP_LOWER_TRANS_TCP);
    if (argc == 3) {
        std::ifstream in(argv[2]);
        std::string login;
        std::getline(in, login);
        const size_t colon = login.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "rtsp_receiver: no user:password in %s\n", argv[2]);
            return 2;
        }
        GstRTSPAuth *auth = gst_rtsp_auth_new();
        gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_DIGEST);
        GstRTSPToken *token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "relay", nullptr);
        gst_rtsp_auth_add_digest(auth, login.substr(0, colon).c_str(), login.substr(colon + 1).c_str(), token);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(server, auth);
        g_object_unref(auth);
        gst_rtsp_media_factory_add_role(factory, "relay", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                        GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    }
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/push", factory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) {
        std::fprintf(stderr, "rtsp_receiver: cannot listen\n");
        return 1;
    }
    std::printf("port %d\n", gst_rtsp_server_get_bound_port(server));
    std::fflush(stdout);
    auto quit = [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop *>(l));
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, loop);
    g_unix_signal_add(SIGINT, quit, loop);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
