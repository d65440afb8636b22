/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One zkpcivsrc element as an application keeps it: a camera that does not
 * exist fails the start with one error message and leaves the element usable;
 * another camera then streams, and streams again after the pipeline went back
 * to NULL (the camera closed and opened again).
 *   zk_gst_reuse     (run on the board: zkboard run -- zk_gst_reuse)
 * With --stuck, on a slave that answers every request 2 s late: with the
 * element's timeout of 1 s the first start fails for want of a reply, and a
 * start again at once, while the library still waits for that reply, fails at
 * once for the stuck link, each with one error message; once that reply has
 * come, the element streams again with a longer timeout.
 * Prints one line per step and "ok" at the end; exits 1 at the first step that
 * is not as expected.
 */
#include <gst/gst.h>
#include <stdio.h>
#include <string.h>

#define PICTURES 3

static gint handoffs;

static void on_handoff(GstElement *sink, GstBuffer *buf, GstPad *pad, gpointer data)
{
    (void)sink;
    (void)buf;
    (void)pad;
    (void)data;
    g_atomic_int_inc(&handoffs);
}

static int fail(const char *what)
{
    printf("FAIL: %s\n", what);
    return 1;
}

/* The error messages on the bus now; the first one's text into *first. */
static int count_errors(GstBus *bus, gchar **first)
{
    GstMessage *msg;
    int n = 0;

    while ((msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) != NULL) {
        GError *err = NULL;

        gst_message_parse_error(msg, &err, NULL);
        printf("error: %s\n", err->message);
        if (n++ == 0 && first)
            *first = g_strdup(err->message);
        g_clear_error(&err);
        gst_message_unref(msg);
    }
    return n;
}

/* Plays the pipeline to its end of stream; TRUE when it got there without an
 * error and the sink saw PICTURES buffers. */
static gboolean play_round(GstElement *pipeline, GstBus *bus)
{
    GstMessage *msg;
    gboolean ok;

    g_atomic_int_set(&handoffs, 0);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return FALSE;
    msg = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND, GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    ok = msg != NULL && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS;
    if (msg)
        gst_message_unref(msg);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    printf("round: %d pictures\n", g_atomic_int_get(&handoffs));
    return ok && g_atomic_int_get(&handoffs) == PICTURES;
}

/* One start that must fail with one error message holding `want`. */
static int start_fails(GstElement *pipeline, GstBus *bus, const char *want)
{
    gchar *first = NULL;
    int errors, found;

    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return fail("a start succeeded");
    errors = count_errors(bus, &first);
    found = first != NULL && strstr(first, want) != NULL;
    g_free(first);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (errors != 1)
        return fail("a failed start did not post exactly one error");
    if (!found)
        return fail(want);
    return 0;
}

/* --stuck: a timed-out call leaves the link stuck for the element's next start. */
static int stuck(GstElement *pipeline, GstElement *src, GstBus *bus)
{
    g_object_set(src, "timeout", 1u, NULL);
    if (start_fails(pipeline, bus, "No reply from the slave chip in 1 s (reading the picture size)") != 0)
        return 1;
    if (start_fails(pipeline, bus,
                    "The link to the slave chip is stuck: reading the picture size never got its reply") != 0)
        return 1;
    g_usleep(2 * G_USEC_PER_SEC); /* the late reply comes meanwhile */
    g_object_set(src, "timeout", 10u, NULL);
    if (!play_round(pipeline, bus))
        return fail("no pictures after the late reply came");
    if (count_errors(bus, NULL) != 0)
        return fail("errors while streaming");
    printf("ok\n");
    return 0;
}

int main(int argc, char **argv)
{
    GstElement *pipeline, *src, *sink;
    GstBus *bus;
    GError *err = NULL;
    gchar *first = NULL;
    int errors;

    gst_init(&argc, &argv);
    pipeline = gst_parse_launch ("zkpcivsrc name=src num-buffers="
      G_STRINGIFY (PICTURES) " ! video/x-raw,width=64,height=64 "
      "! fakesink name=sink signal-handoffs=true sync=false", &err);
    if (pipeline == NULL) {
        printf("FAIL: %s\n", err ? err->message : "no pipeline");
        return 1;
    }
    src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
    sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(on_handoff), NULL);
    bus = gst_element_get_bus(pipeline);
    if (argc > 1 && strcmp(argv[1], "--stuck") == 0)
        return stuck(pipeline, src, bus);

    g_object_set(src, "camera", 25, NULL);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE)
        return fail("camera 25 started");
    errors = count_errors(bus, &first);
    if (errors != 1)
        return fail("camera 25 did not post exactly one error");
    if (first == NULL || strstr(first, "There is no camera 25") == NULL)
        return fail("the error does not name camera 25");
    g_free(first);
    gst_element_set_state(pipeline, GST_STATE_NULL);

    g_object_set(src, "camera", 1, NULL);
    if (!play_round(pipeline, bus))
        return fail("camera 1 after the failed start");
    if (!play_round(pipeline, bus))
        return fail("camera 1 again after NULL");
    if (count_errors(bus, NULL) != 0)
        return fail("errors while streaming");

    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(src);
    gst_object_unref(pipeline);
    printf("ok\n");
    return 0;
}
