/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The recordings over HTTP: the list, the files, the exports. */
#include "record_http.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http.h"

namespace zkserve {
namespace {

// The longest span an export takes; one export is made at a time.
constexpr int64_t kMaxExportUs = int64_t(6) * 3600 * G_USEC_PER_SEC;
// Set by StartExport() and cleared by the callback its thread posts to the main loop, so it needs
// no lock.
bool g_exporting = false;
// A segment's reader gives its next picture within this, or is done with.
constexpr GstClockTime kReadWaitNs = 10 * GST_SECOND;

// Cuts rather than rounds: 1500999 microseconds with a fraction gives 1970-01-01T00:00:01.500Z.
std::string Utc(int64_t us, bool fraction)
{
    const time_t t = time_t(us / G_USEC_PER_SEC);
    struct tm tm;
    gmtime_r(&t, &tm);
    char text[48];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string s = text;
    if (fraction) {
        char ms[8];
        std::snprintf(ms, sizeof ms, ".%03d", int((us / 1000) % 1000));
        s += ms;
    }
    return s + "Z";
}

// Entries keep List()'s order. A start has whole seconds and so ends in .000Z, while an end is the
// time of the last write, with its milliseconds.
std::string ListJson(const Recorder &recorder)
{
    std::string j = "{\"segments\": [";
    bool first = true;
    for (const Segment &s : recorder.List()) {
        j += std::string(first ? "" : ", ") + "{\"camera\": " + std::to_string(s.camera) + ", \"file\": \"" + s.name +
            "\", \"url\": \"/recordings/cam" + std::to_string(s.camera) + "/" + s.name + "\", \"start\": \"" +
            Utc(s.start_s * G_USEC_PER_SEC, true) + "\", \"end\": \"" + Utc(s.end_us, true) +
            "\", \"size\": " + std::to_string(s.size) + ", \"writing\": " + (s.writing ? "true" : "false") + "}";
        first = false;
    }
    return j + "]}\n";
}

/* The file on the descriptor as the answer (its ranges as asked); takes it. */
void AnswerFile(SoupServerMessage *msg, int fd)
{
    GError *err = nullptr;
    struct stat st;
    GBytes *bytes = nullptr;
    // A mapping cannot have length zero, so an empty file gets an empty body directly. When fstat
    // fails the mapping is still tried, and its error is what the client reads.
    if (fstat(fd, &st) == 0 && st.st_size == 0) {
        bytes = g_bytes_new(nullptr, 0);
    } else {
        GMappedFile *mapped = g_mapped_file_new_from_fd(fd, FALSE, &err);
        if (mapped != nullptr) {
            // The bytes hold their own reference to the mapping, and a mapping outlasts its
            // descriptor, so both can be let go here while the answer is still being sent.
            bytes = g_mapped_file_get_bytes(mapped);
            g_mapped_file_unref(mapped);
        }
    }
    close(fd);
    if (bytes == nullptr) {
        Respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain",
                std::string("cannot read the file: ") + (err != nullptr ? err->message : "?") + "\n");
        g_clear_error(&err);
        return;
    }
    AnswerBytes(msg, SOUP_STATUS_OK, "video/mp4", bytes);
    g_bytes_unref(bytes);
}

/* One export: the segments it reads, and what came of it. */
struct Export {
    SoupServerMessage *msg = nullptr;
    bool gone = false; // the client went away meanwhile
    struct File {
        int fd;
        int64_t start_us; // its name's time
    };
    // In time order: RunExport() relies on it to join segments and to stop at the first picture
    // past the end. The descriptors stay open until the thread is done, as its pipelines open them
    // by number.
    std::vector<File> files;
    int64_t from_us = 0, to_us = 0;
    int out = -1;
    uint64_t pictures = 0;
    std::string error;
};

/* Feeds the export's pictures from its segments into a new MP4: from the key
 * frame at or before the start to the last picture before the end, their
 * time stamps from the first of them, each segment following the one before
 * where the names say they do. On its own thread. */
void RunExport(Export &job)
{
    GstElement *writer = nullptr;
    GstAppSrc *in = nullptr;
    std::vector<GstBuffer *> gop;
    // Until emitting is set, gop gathers the pictures from the latest key frame on; afterwards
    // they go straight to the writer. done ends the loop over the files as well.
    bool emitting = false, done = false;
    GstClockTime base = GST_CLOCK_TIME_NONE, prev_end = GST_CLOCK_TIME_NONE;
    // Pushes a copy, because appsrc takes ownership of what it is given; the caller still releases
    // b.
    auto push = [&](GstBuffer *b) {
        GstBuffer *c = gst_buffer_copy(b);
        GST_BUFFER_PTS(c) -= base;
        // GstClockTime is unsigned, so a DTS before base would wrap to a huge value, and the PTS
        // stands in for it. With base at 100 s, a DTS of 99.9 s and a PTS of 100.1 s, both become
        // 0.1 s.
        GST_BUFFER_DTS(c) =
            GST_BUFFER_DTS_IS_VALID(b) && GST_BUFFER_DTS(b) >= base ? GST_BUFFER_DTS(b) - base : GST_BUFFER_PTS(c);
        gst_app_src_push_buffer(in, c);
        job.pictures++;
    };
    for (const Export::File &f : job.files) {
        // Opening through /proc/self/fd reaches the file even when its name has been removed
        // meanwhile, and reads from its first byte.
        const std::string launch = "filesrc location=/proc/self/fd/" + std::to_string(f.fd) +
            " ! qtdemux ! h264parse ! video/x-h264,stream-format=avc,alignment=au ! appsink name=out sync=false";
        GError *err = nullptr;
        GstElement *reader = gst_parse_launch(launch.c_str(), &err);
        if (reader == nullptr || err != nullptr) {
            job.error = err != nullptr ? err->message : "no reader";
            g_clear_error(&err);
            if (reader != nullptr)
                gst_object_unref(reader);
            break;
        }
        GstElement *sink = gst_bin_get_by_name(GST_BIN(reader), "out");
        gst_element_set_state(reader, GST_STATE_PLAYING);
        // Where this segment starts: its name's second, or right after the one
        // before when that ended within a second or two of it (the name has
        // whole seconds; the pictures follow each other).
        GstClockTime start = GstClockTime(f.start_us) * 1000;
        // Both tests add, because unsigned times would wrap when subtracted. After an end at 30.4
        // s, a segment named for 30 s starts at 30.4 s; one named for 35 s keeps 35 s, and the gap
        // stays in the export.
        if (GST_CLOCK_TIME_IS_VALID(prev_end) && start < prev_end + 2 * GST_SECOND && start + 2 * GST_SECOND > prev_end)
            start = prev_end;
        // A damaged file ends with an error rather than an end of stream: its
        // pictures so far, then the next file.
        while (GstSample *sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kReadWaitNs)) {
            GstBuffer *b = gst_sample_get_buffer(sample);
            if (!GST_BUFFER_PTS_IS_VALID(b)) {
                gst_sample_unref(sample);
                continue;
            }
            // A copy is restamped, because the sample's buffer is shared and abs has to outlive
            // the sample.
            GstBuffer *abs = gst_buffer_copy(b);
            GST_BUFFER_PTS(abs) += start;
            if (GST_BUFFER_DTS_IS_VALID(abs))
                GST_BUFFER_DTS(abs) += start;
            const GstClockTime t = GST_BUFFER_PTS(abs);
            // A picture without a duration counts as ending where it starts.
            prev_end = t + (GST_BUFFER_DURATION_IS_VALID(b) ? GST_BUFFER_DURATION(b) : 0);
            const bool key = !GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
            // The writer is made at the first picture, since its appsrc takes its caps from that
            // sample. Later segments feed the same writer.
            if (writer == nullptr) {
                writer = gst_parse_launch(("mp4mux name=mux ! filesink location=/proc/self/fd/" +
                                           std::to_string(job.out) + " appsrc name=in format=time ! mux.video_0")
                                              .c_str(),
                                          nullptr);
                in = GST_APP_SRC(gst_bin_get_by_name(GST_BIN(writer), "in"));
                gst_app_src_set_caps(in, gst_sample_get_caps(sample));
                gst_element_set_state(writer, GST_STATE_PLAYING);
            }
            gst_sample_unref(sample);
            if (!emitting) {
                // Decoding can start afresh at a key frame, so the group gathered before it is no
                // longer needed.
                if (key) {
                    for (GstBuffer *g : gop)
                        gst_buffer_unref(g);
                    gop.clear();
                }
                // Pictures ahead of the first key frame cannot be decoded, so they are dropped.
                if (gop.empty() && !key) {
                    gst_buffer_unref(abs);
                    continue;
                }
                gop.push_back(abs);
                // With a start at 12 s and key frames at 8 s and 11 s, gop holds the pictures from
                // 11 s on when one reaches 12 s. base becomes 11 s, and the export begins there, a
                // second early.
                if (t >= GstClockTime(job.from_us) * 1000 && t < GstClockTime(job.to_us) * 1000) {
                    emitting = true;
                    base = GST_BUFFER_PTS(gop.front());
                    for (GstBuffer *g : gop) {
                        push(g);
                        gst_buffer_unref(g);
                    }
                    gop.clear();
                }
                continue;
            }
            // The end is exclusive: a picture stamped exactly to_us is left out.
            if (t >= GstClockTime(job.to_us) * 1000) {
                gst_buffer_unref(abs);
                done = true;
                break;
            }
            push(abs);
            gst_buffer_unref(abs);
        }
        // An element must be back in NULL before its last reference goes.
        gst_element_set_state(reader, GST_STATE_NULL);
        gst_object_unref(sink);
        gst_object_unref(reader);
        if (done)
            break;
    }
    // Still filled when no picture fell in the span.
    for (GstBuffer *g : gop)
        gst_buffer_unref(g);
    if (writer != nullptr) {
        // mp4mux completes its index only at the end of the stream, so the file is whole once EOS
        // reaches the bus. The wait is bounded at a minute, and running out of it counts as a
        // failure.
        gst_app_src_end_of_stream(in);
        GstBus *bus = gst_element_get_bus(writer);
        GstMessage *m =
            gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        if (m == nullptr || GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR)
            job.error = "the export could not be written";
        if (m != nullptr)
            gst_message_unref(m);
        gst_object_unref(bus);
        gst_element_set_state(writer, GST_STATE_NULL);
        gst_object_unref(in);
        gst_object_unref(writer);
    }
    if (job.error.empty() && job.pictures == 0)
        job.error = "nothing recorded in that span";
}

void StartExport(SoupServerMessage *msg, Recorder &recorder, int camera, int64_t from_us, int64_t to_us)
{
    if (g_exporting) {
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Retry-After", "5");
        Respond(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "text/plain", "another export is being made\n");
        return;
    }
    auto *job = new Export;
    job->msg = msg;
    job->from_us = from_us;
    job->to_us = to_us;
    for (const Segment &s : recorder.List()) {
        // Two seconds of slack at the start: for a span from 10 s, a segment last written at 8.5 s
        // is still read and one last written at 7 s is not.
        if (s.camera != camera || s.start_s * G_USEC_PER_SEC >= to_us || s.end_us < from_us - 2 * G_USEC_PER_SEC)
            continue;
        // Opened now, so that a segment pruned during the export can still be read. One that does
        // not open is left out.
        const int fd = recorder.OpenSegment(camera, s.name);
        if (fd >= 0)
            job->files.push_back({fd, s.start_s * G_USEC_PER_SEC});
    }
    if (job->files.empty()) {
        delete job;
        Respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "nothing recorded in that span\n");
        return;
    }
    job->out = recorder.NewUnnamed(camera);
    if (job->out < 0) {
        for (auto &f : job->files)
            close(f.fd);
        delete job;
        Respond(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, "text/plain",
                std::string("no room for the export: ") + std::strerror(errno) + "\n");
        return;
    }
    g_exporting = true;
    // The reference keeps the message valid until the callback below, even if the client goes away
    // first.
    g_object_ref(msg);
    g_signal_connect(msg, "finished",
                     G_CALLBACK(+[](SoupServerMessage *, gpointer j) { static_cast<Export *>(j)->gone = true; }), job);
    soup_server_message_pause(msg);
    // The thread works on the job alone. The answer, the flag and the deletion wait for the main
    // loop, where the message is handled.
    std::thread([job]() {
        RunExport(*job);
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto *job = static_cast<Export *>(data);
                g_exporting = false;
                for (auto &f : job->files)
                    close(f.fd);
                // The handler holds a bare pointer to the job, so it must be gone before the job
                // is deleted.
                g_signal_handlers_disconnect_matched(job->msg, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, job);
                if (!job->gone) {
                    if (job->error.empty()) {
                        AnswerFile(job->msg, job->out);
                        // AnswerFile() has closed the descriptor; -1 keeps it from being closed a
                        // second time below.
                        job->out = -1;
                    } else {
                        Respond(job->msg, SOUP_STATUS_NOT_FOUND, "text/plain", job->error + "\n");
                    }
                    soup_server_message_unpause(job->msg);
                }
                if (job->out >= 0)
                    close(job->out);
                g_object_unref(job->msg);
                delete job;
                return G_SOURCE_REMOVE;
            },
            job);
    }).detach();
}

} // namespace

bool ParseTime(const std::string &text, int64_t &us)
{
    // Twelve digits at most: 999999999999 seconds is about 10^18 microseconds and fits int64_t,
    // while thirteen digits could overflow it.
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 12) {
        us = std::stoll(text) * G_USEC_PER_SEC;
        return true;
    }
    // 2027-01-04T10-42-00Z, as the files are named, or with colons.
    std::string t = text;
    if (t.size() >= 19 && t[10] == 'T' && t[13] == '-' && t[16] == '-')
        t[13] = t[16] = ':';
    // With no default zone given, the text must carry its own, Z or an offset: 2027-01-04T10:42:00
    // alone is refused.
    GDateTime *d = t.size() >= 19 && t.size() <= 40 ? g_date_time_new_from_iso8601(t.c_str(), nullptr) : nullptr;
    if (d == nullptr)
        return false;
    us = g_date_time_to_unix(d) * G_USEC_PER_SEC + g_date_time_get_microsecond(d);
    g_date_time_unref(d);
    return true;
}

// True when the path is one of these, even if the answer is an error or an export still being
// made; false leaves the request to the caller.
bool RecordingRequest(SoupServerMessage *msg, const std::string &path, GHashTable *query, Recorder &recorder)
{
    if (path == "/recordings.json") {
        soup_message_headers_append(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
        Respond(msg, SOUP_STATUS_OK, "application/json", ListJson(recorder));
        return true;
    }
    // /recordings/camN/NAME
    static const char kFiles[] = "/recordings/cam";
    if (path.compare(0, sizeof kFiles - 1, kFiles) == 0) {
        // /recordings/cam0/NAME gives the number 0 and the name NAME. Without that slash the
        // number is the rest of the path and the name is empty, which opens nothing.
        const size_t slash = path.find('/', sizeof kFiles - 1);
        const std::string number = path.substr(sizeof kFiles - 1, slash - (sizeof kFiles - 1));
        const std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
        int fd = -1;
        // One digit below ZK_CAMERA_COUNT, checked before it is used as a camera number.
        if (number.size() == 1 && number[0] >= '0' && number[0] < '0' + ZK_CAMERA_COUNT)
            fd = recorder.OpenSegment(number[0] - '0', name);
        if (fd < 0) {
            Respond(msg, SOUP_STATUS_NOT_FOUND, "text/plain", "no such recording: see /recordings.json\n");
            return true;
        }
        AnswerFile(msg, fd);
        return true;
    }
    // /camN/export.mp4
    if (path.size() == 16 && path.compare(0, 4, "/cam") == 0 && path.compare(5, 11, "/export.mp4") == 0 &&
        path[4] >= '0' && path[4] < '0' + ZK_CAMERA_COUNT) {
        const char *start = query != nullptr ? static_cast<const char *>(g_hash_table_lookup(query, "start")) : nullptr;
        const char *end = query != nullptr ? static_cast<const char *>(g_hash_table_lookup(query, "end")) : nullptr;
        int64_t from = 0, to = 0;
        // A missing query or parameter, an unreadable time, an empty or reversed span and one over
        // the limit all get the same 400.
        if (start == nullptr || end == nullptr || !ParseTime(start, from) || !ParseTime(end, to) || to <= from ||
            to - from > kMaxExportUs) {
            Respond(msg, SOUP_STATUS_BAD_REQUEST, "text/plain",
                    "give start=TIME&end=TIME, UTC (2027-01-04T10:42:00Z) or Unix seconds, the end after the start "
                    "and at most 6 hours on\n");
            return true;
        }
        StartExport(msg, recorder, path[4] - '0', from, to);
        return true;
    }
    return false;
}

} // namespace zkserve
