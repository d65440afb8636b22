/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam-serve (also run as `zkcam serve`): the cameras of the slave chip over
 * RTSP and HTTP. The command line, the checks that keep it secure by default,
 * the choice of encoders, the status lines, and the main loop that the RTSP
 * server, the HTTP server and the capture share.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <glib-unix.h>
#include <gst/gst.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "capture_wire.h"
#include "http.h"
#include "rtsp.h"
#include "serve.h"
#include <zkfront/chip_devices.h>
#include "zk_version.h"

namespace zkserve {
namespace {

// How often the memory the clients' streams freed is given back to the system.
constexpr guint kTrimS = 5;

const char *const kUsage =
    "Usage: zkcam-serve [OPTIONS] [CAMERA...]\n"
    "       zkcam serve [OPTIONS] [CAMERA...]\n"
    "\n"
    "Serves the cameras of the slave media chip over RTSP (rtsp://HOST:8554/camN)\n"
    "and HTTP (a page with each camera's live view at http://HOST:8080/). CAMERA\n"
    "is 0 or 1; without one, both. Every client of a camera shares one capture and\n"
    "one encode. Nobody watching, the capture stops and the chip is free for\n"
    "another program; the first client starts it again.\n"
    "\n"
    "  --size WxH         picture size (default 1280x720)\n"
    "  --fps N            pictures per second (default 30)\n"
    "  --codec C          RTSP video: h264 (default) or mjpeg\n"
    "  --bitrate KBPS     H.264 bit rate in kbit/s (default 4000)\n"
    "  --quality Q        JPEG quality, 1..100 (default 85)\n"
    "  --port N           RTSP port (default 8554; 0 picks a free one)\n"
    "  --http-port N      HTTP port (default 8080; 0 picks a free one)\n"
    "  --no-http          no HTTP server\n"
    "  --bind ADDR        the address to listen on (default 127.0.0.1); any other\n"
    "                     than a loopback address needs --users (or --no-auth)\n"
    "  --users FILE       clients log in as one of the users in FILE, one\n"
    "                     user:password per line; FILE must be a regular file\n"
    "                     (not a link) of the server's user or root, readable by\n"
    "                     its owner only (chmod 600). RTSP and HTTP use digest\n"
    "                     authentication, HTTP also basic inside TLS\n"
    "  --no-auth          serve anyone who can reach the address\n"
    "  --tls-cert FILE    serve RTSPS and HTTPS with this PEM certificate...\n"
    "  --tls-key FILE     ...and its PEM private key, the server's user's or root's\n"
    "                     and not readable by others (chmod 600, or 640 for a group)\n"
    "  --max-clients N    RTSP and HTTP clients at once (default 32); the server\n"
    "                     takes 64 open files and 8 a client within its hard limit\n"
    "  --session-timeout S  end an RTSP session silent for S seconds (default 60)\n"
    "  --keep-open        hold the chip and capture even when nobody watches\n"
    "  --idle-release     stop the capture and free the chip when nobody watches\n"
    "                     (the default)\n"
    "  --restart          start the capture again, with a back-off, when it fails\n"
    "                     (the default)\n"
    "  --no-restart       exit with status 1 when the capture fails\n"
    "  --stats [S]        a status line every S seconds (default 5)\n"
    "  --timeout S        wait at most S seconds for each answer of the slave chip\n"
    "                     (default 5)\n"
    "  -v, --verbose      show the chip library's lines (without, the last of them\n"
    "                     show when a capture fails)\n"
    "  -h, --help         show this text\n"
    "  --version          show the version\n"
    "\n"
    "Signals: SIGTERM and SIGINT end every session and the server; SIGHUP reads the\n"
    "users file again (systemctl reload zkpciv-rtsp): the new users log in from then\n"
    "on, sessions already open stay, a file refused leaves the users as they were.\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 a run-time failure, 2 a bad command\n"
    "line, a refused setting (the users file, the TLS certificate and key), or\n"
    "something the server needs missing at its start (the element zkpcivsrc, an\n"
    "encoder, the slave chip's devices).\n"
    "\n"
    "On a development machine the cameras are on the virtual board:\n"
    "  zkboard run -- zkcam serve\n";

int UsageError(const std::string &why)
{
    std::fprintf(stderr, "zkcam-serve: %s\nTry 'zkcam-serve --help'.\n", why.c_str());
    return 2;
}

std::optional<long> Number(const std::string &text, long lo, long hi)
{
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return std::nullopt;
    return v;
}

/* The command line into options; an error line, or empty. */
std::string Parse(int argc, char **argv, Options &o)
{
    auto value = [&](int &i, const std::string &name) -> std::optional<std::string> {
        std::string a = argv[i];
        auto eq = a.find('=');
        if (eq != std::string::npos)
            return a.substr(eq + 1);
        if (i + 1 >= argc)
            return std::nullopt;
        (void)name;
        return std::string(argv[++i]);
    };
    bool cameras[ZK_CAMERA_COUNT] = {};
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        std::string name = a.substr(0, a.find('='));
        auto need = [&](long lo, long hi, int &into) -> std::string {
            auto v = value(i, name);
            if (!v)
                return name + " needs a value";
            auto n = Number(*v, lo, hi);
            if (!n)
                return "bad " + name + " '" + *v + "': a number from " + std::to_string(lo) + " to " +
                    std::to_string(hi);
            into = int(*n);
            return "";
        };
        auto text = [&](std::string &into) -> std::string {
            auto v = value(i, name);
            if (!v || v->empty())
                return name + " needs a value";
            into = *v;
            return "";
        };
        std::string why;
        if (name == "--size") {
            std::string s;
            why = text(s);
            if (why.empty()) {
                int w = 0, h = 0;
                char x = 0, rest = 0;
                if (std::sscanf(s.c_str(), "%d%c%d%c", &w, &x, &h, &rest) != 3 || x != 'x' || w % 2 || h % 2 ||
                    !zk_picture_size_ok(w, h))
                    why = "bad size '" + s + "': WIDTHxHEIGHT, even, fitting the host frame buffer, e.g. 1280x720";
                o.width = w;
                o.height = h;
            }
        } else if (name == "--fps") {
            why = need(1, 120, o.fps);
        } else if (name == "--codec") {
            std::string c;
            why = text(c);
            if (why.empty() && c == "h264")
                o.codec = Codec::H264;
            else if (why.empty() && c == "mjpeg")
                o.codec = Codec::Mjpeg;
            else if (why.empty())
                why = "bad codec '" + c + "': h264 or mjpeg";
        } else if (name == "--bitrate") {
            why = need(100, 100000, o.bitrate_kbps);
        } else if (name == "--quality") {
            why = need(1, 100, o.jpeg_quality);
        } else if (name == "--port") {
            why = need(0, 65535, o.rtsp_port);
        } else if (name == "--http-port") {
            why = need(0, 65535, o.http_port);
        } else if (a == "--no-http") {
            o.http = false;
        } else if (name == "--bind") {
            why = text(o.bind);
        } else if (name == "--users") {
            why = text(o.users_file);
        } else if (a == "--no-auth") {
            o.no_auth = true;
        } else if (name == "--tls-cert") {
            why = text(o.tls_cert);
        } else if (name == "--tls-key") {
            why = text(o.tls_key);
        } else if (name == "--max-clients") {
            why = need(1, 10000, o.max_clients);
        } else if (name == "--session-timeout") {
            why = need(5, 86400, o.session_timeout_s);
        } else if (a == "--keep-open") {
            o.idle_release = false;
        } else if (a == "--idle-release") {
            o.idle_release = true;
        } else if (a == "--restart") {
            o.restart = true;
        } else if (a == "--no-restart") {
            o.restart = false;
        } else if (name == "--stats") {
            o.stats_interval_s = 5;
            if (a.find('=') != std::string::npos || (i + 1 < argc && Number(argv[i + 1], 1, 3600)))
                why = need(1, 3600, o.stats_interval_s);
        } else if (a == "-v" || a == "--verbose") {
            o.verbose = true;
        } else if (name == "--timeout") {
            why = need(1, 3600, o.slave_timeout_s);
        } else if (a.size() > 1 && a[0] == '-') {
            why = "unknown option '" + a + "'";
        } else {
            auto n = Number(a, 0, ZK_CAMERA_COUNT - 1);
            if (!n)
                why = "camera '" + a + "' does not exist: cameras are 0 and 1";
            else if (!cameras[*n])
                o.cameras.push_back(int(*n));
            if (n)
                cameras[*n] = true;
        }
        if (!why.empty())
            return why;
    }
    if (o.cameras.empty())
        for (int c = 0; c < ZK_CAMERA_COUNT; c++)
            o.cameras.push_back(c);
    if (o.tls_cert.empty() != o.tls_key.empty())
        return "--tls-cert and --tls-key go together";
    if (o.no_auth && !o.users_file.empty())
        return "--no-auth and --users: one of them";
    if (o.http && o.rtsp_port != 0 && o.rtsp_port == o.http_port)
        return "the RTSP and HTTP ports are the same";
    return "";
}

/* Whether the address is a loopback one; refused before anything listens. */
std::string LoopbackCheck(Options &o, bool &loopback)
{
    if (o.bind == "localhost")
        o.bind = "127.0.0.1";
    GInetAddress *addr = g_inet_address_new_from_string(o.bind.c_str());
    if (addr == nullptr)
        return "bad --bind '" + o.bind + "': a numeric IPv4 or IPv6 address, e.g. 127.0.0.1 or 0.0.0.0";
    loopback = g_inet_address_get_is_loopback(addr);
    g_object_unref(addr);
    return "";
}

/* What a file of this mode is, for the lines that refuse one. */
const char *Kind(mode_t m)
{
    if (S_ISLNK(m))
        return "a symbolic link";
    if (S_ISDIR(m))
        return "a directory";
    if (S_ISFIFO(m))
        return "a FIFO";
    if (S_ISSOCK(m))
        return "a socket";
    if (S_ISCHR(m) || S_ISBLK(m))
        return "a device";
    return "a regular file";
}

/*
 * Opens a file that holds a secret of the server's (the users file, the TLS key)
 * for reading, as only the server's user or root may have made it: a regular
 * file (a FIFO or a device is never waited on), owned by the server's user or
 * by root, none of whose permission bits in `refused` are set. With `links`
 * false the file itself must not be a symbolic link. The descriptor, blocking
 * again, or -1 after a line that says why.
 */
int OpenSecret(const char *what, const std::string &path, mode_t refused, const char *fix, bool links)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links ? 0 : O_NOFOLLOW));
    struct stat st;
    if (fd < 0) {
        const int err = errno;
        if (!links && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            std::fprintf(stderr, "zkcam-serve: the %s %s is a symbolic link: give the file itself\n", what,
                         path.c_str());
        else
            std::fprintf(stderr, "zkcam-serve: the %s %s: %s\n", what, path.c_str(), std::strerror(err));
        return -1;
    }
    const unsigned me = unsigned(geteuid());
    std::string why;
    if (fstat(fd, &st) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = std::string("is ") + Kind(st.st_mode) + ", not a regular file";
    else if (st.st_uid != me && st.st_uid != 0)
        why = "belongs to uid " + std::to_string(st.st_uid) + ", not to the server's user (uid " + std::to_string(me) +
            ") or root: whoever owns it chooses the server's secrets";
    if (why.empty() && (st.st_mode & refused) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = std::string("can be read by others (mode ") + mode + "): " + fix + " " + path;
    }
    if (why.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why = std::strerror(errno);
    if (!why.empty()) {
        std::fprintf(stderr, "zkcam-serve: the %s %s %s\n", what, path.c_str(), why.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// A users file longer than this is not one.
constexpr size_t kMaxUsersFile = 1 << 20;

/* The users file: owner-only, the server's user's or root's, one user:password a
 * line, # comments. False after saying why. */
bool ReadUsers(const std::string &path, Users &users)
{
    const int fd = OpenSecret("users file", path, 077, "it holds passwords; chmod 600", false);
    if (fd < 0)
        return false;
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxUsersFile)
        text.append(buf, size_t(n));
    const int err = errno;
    close(fd);
    if (n < 0) {
        std::fprintf(stderr, "zkcam-serve: cannot read the users file %s: %s\n", path.c_str(), std::strerror(err));
        return false;
    }
    if (text.size() > kMaxUsersFile) {
        std::fprintf(stderr, "zkcam-serve: the users file %s is longer than %zu bytes\n", path.c_str(), kMaxUsersFile);
        return false;
    }
    int line_no = 0;
    for (size_t from = 0; from < text.size();) {
        size_t to = text.find('\n', from);
        if (to == std::string::npos)
            to = text.size();
        std::string line = text.substr(from, to - from);
        from = to + 1;
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        auto colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            // The line itself is a secret: only its number.
            std::fprintf(stderr, "zkcam-serve: the users file %s, line %d: not user:password\n", path.c_str(), line_no);
            return false;
        }
        users[line.substr(0, colon)] = line.substr(colon + 1);
    }
    if (users.empty()) {
        std::fprintf(stderr, "zkcam-serve: the users file %s has no user\n", path.c_str());
        return false;
    }
    return true;
}

/* Whether the certificate and its key make a TLS connection: a handshake of the
 * server's side with a client that takes any certificate, over a socket pair.
 * GIO takes a certificate and a key that do not belong together, and every
 * client's handshake would fail. Empty, or why not. */
std::string TlsHandshakeProblem(GTlsCertificate *cert)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return std::strerror(errno);
    GError *err = nullptr;
    GSocket *ends[2] = {g_socket_new_from_fd(sv[0], nullptr), g_socket_new_from_fd(sv[1], nullptr)};
    if (ends[0] == nullptr || ends[1] == nullptr) {
        for (int i = 0; i < 2; i++)
            ends[i] ? g_object_unref(ends[i]) : void(close(sv[i]));
        return "no socket pair for the check";
    }
    GMainContext *ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GSocketConnection *base[2] = {g_socket_connection_factory_create_connection(ends[0]),
                                  g_socket_connection_factory_create_connection(ends[1])};
    GIOStream *server = g_tls_server_connection_new(G_IO_STREAM(base[0]), cert, &err);
    GIOStream *client = server ? g_tls_client_connection_new(G_IO_STREAM(base[1]), nullptr, &err) : nullptr;
    struct Side {
        GSocket *socket;
        bool done = false;
        std::string why;
    } sides[2] = {{ends[0], false, {}}, {ends[1], false, {}}};
    std::string why;
    if (client == nullptr) {
        why = err ? err->message : "no TLS connection";
        g_clear_error(&err);
    } else {
        g_signal_connect(client, "accept-certificate",
                         G_CALLBACK(+[](GTlsConnection *, GTlsCertificate *, GTlsCertificateFlags,
                                        gpointer) -> gboolean { return TRUE; }),
                         nullptr);
        // A side that fails hangs its end up, so that the other one is not left waiting.
        auto done = +[](GObject *conn, GAsyncResult *res, gpointer data) {
            auto *side = static_cast<Side *>(data);
            GError *e = nullptr;
            if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(conn), res, &e)) {
                side->why = e ? e->message : "failed";
                g_socket_shutdown(side->socket, TRUE, TRUE, nullptr);
            }
            g_clear_error(&e);
            side->done = true;
        };
        g_tls_connection_handshake_async(G_TLS_CONNECTION(server), G_PRIORITY_DEFAULT, nullptr, done, &sides[0]);
        g_tls_connection_handshake_async(G_TLS_CONNECTION(client), G_PRIORITY_DEFAULT, nullptr, done, &sides[1]);
        bool late = false;
        GSource *t = g_timeout_source_new_seconds(10);
        g_source_set_callback(
            t,
            [](gpointer p) -> gboolean {
                *static_cast<bool *>(p) = true;
                return G_SOURCE_REMOVE;
            },
            &late, nullptr);
        g_source_attach(t, ctx);
        while (!(sides[0].done && sides[1].done) && !late)
            g_main_context_iteration(ctx, TRUE);
        if (!late)
            g_source_destroy(t);
        g_source_unref(t);
        if (late)
            why = "no handshake within 10 s";
        else if (!sides[1].why.empty())
            why = "a client's handshake: " + sides[1].why;
        else if (!sides[0].why.empty())
            why = sides[0].why;
        // What is left of the handshakes ends with the connections.
        g_socket_shutdown(ends[0], TRUE, TRUE, nullptr);
        g_socket_shutdown(ends[1], TRUE, TRUE, nullptr);
        while (g_main_context_iteration(ctx, FALSE)) {}
    }
    if (client)
        g_object_unref(client);
    if (server)
        g_object_unref(server);
    for (int i = 0; i < 2; i++) {
        g_object_unref(base[i]);
        g_object_unref(ends[i]);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return why;
}

/* The TLS certificate and key: the key the server's user's or root's and readable
 * by nobody else (its group may, as Debian's ssl-cert has it), and the pair one that
 * serves a handshake. Null after saying why. */
GTlsCertificate *LoadTls(const Options &o)
{
    const int key = OpenSecret("TLS key", o.tls_key, 007, "it is the server's secret; chmod o-rwx", true);
    if (key < 0)
        return nullptr;
    close(key);
    // The certificate is public, but a FIFO there would hang the start as well.
    struct stat st;
    const int cert = open(o.tls_cert.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (cert < 0 || fstat(cert, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (cert < 0)
            std::fprintf(stderr, "zkcam-serve: the TLS certificate %s: %s\n", o.tls_cert.c_str(), std::strerror(errno));
        else
            std::fprintf(stderr, "zkcam-serve: the TLS certificate %s is %s, not a regular file\n", o.tls_cert.c_str(),
                         Kind(st.st_mode));
        if (cert >= 0)
            close(cert);
        return nullptr;
    }
    close(cert);
    GError *err = nullptr;
    GTlsCertificate *tls = g_tls_certificate_new_from_files(o.tls_cert.c_str(), o.tls_key.c_str(), &err);
    if (tls == nullptr) {
        std::fprintf(stderr, "zkcam-serve: the TLS certificate or key: %s\n", err->message);
        g_clear_error(&err);
        return nullptr;
    }
    if (std::string why = TlsHandshakeProblem(tls); !why.empty()) {
        std::fprintf(stderr,
                     "zkcam-serve: the TLS certificate %s and key %s do not make a TLS connection (is the key "
                     "the certificate's?): %s\n",
                     o.tls_cert.c_str(), o.tls_key.c_str(), why.c_str());
        g_object_unref(tls);
        return nullptr;
    }
    return tls;
}

bool Has(const char *element)
{
    GstElementFactory *f = gst_element_factory_find(element);
    if (f == nullptr)
        return false;
    gst_object_unref(f);
    return true;
}

/* The encoders this machine has, each with the reason for it; false if a needed one is missing. */
bool ChooseEncoders(const Options &o, Encoders &e)
{
    if (Has("v4l2jpegenc")) {
        e.jpeg_name = "v4l2jpegenc";
        e.jpeg = "v4l2jpegenc extra-controls=\"controls,compression_quality=" + std::to_string(o.jpeg_quality) + "\"";
        std::printf("zkcam-serve: JPEG by v4l2jpegenc: the host's hardware encoder\n");
    } else if (Has("jpegenc")) {
        e.jpeg_name = "jpegenc";
        e.jpeg = "jpegenc quality=" + std::to_string(o.jpeg_quality);
        std::printf("zkcam-serve: JPEG by jpegenc (software): no hardware JPEG encoder (v4l2jpegenc) here\n");
    } else if (o.http || o.codec == Codec::Mjpeg) {
        std::fprintf(stderr, "zkcam-serve: no JPEG encoder (jpegenc, in gstreamer1.0-plugins-good)\n");
        return false;
    }
    if (o.codec != Codec::H264)
        return true;
    const std::string kbps = std::to_string(o.bitrate_kbps);
    // The whole picture anew at least every second (a key frame, or x264's
    // refresh); a client joining gets a key frame at once anyway.
    const std::string gop = std::to_string(o.fps);
    if (Has("v4l2h264enc")) {
        e.h264_name = "v4l2h264enc";
        e.h264 = "v4l2h264enc extra-controls=\"controls,video_bitrate=" + std::to_string(o.bitrate_kbps * 1000) +
            ",h264_i_frame_period=" + gop + "\"";
        std::printf("zkcam-serve: H.264 by v4l2h264enc: the host's hardware encoder\n");
    } else if (Has("x264enc")) {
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

/* The directory this program's file is in, from /proc/self/exe; empty if unknown. */
std::string OwnDir()
{
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    if (self == nullptr)
        return {};
    std::string dir = self;
    g_free(self);
    return dir.substr(0, dir.rfind('/'));
}

/*
 * The element of this program's own build or installation before any other: a
 * build tree has it in lib/gstreamer-1.0 beside bin/, as a custom prefix does;
 * the Debian package's is where GStreamer looks anyway. Before gst_init; the
 * capture process inherits it.
 */
void UseOwnElement()
{
    const std::string dir = OwnDir();
    if (dir.empty())
        return;
    const std::string plugins = dir + "/../lib/gstreamer-1.0";
    if (access((plugins + "/libgstzkpcivsrc.so").c_str(), R_OK) != 0)
        return;
    const char *before = std::getenv("GST_PLUGIN_PATH");
    const std::string path = plugins + (before != nullptr && *before != '\0' ? ":" + std::string(before) : "");
    setenv("GST_PLUGIN_PATH", path.c_str(), 1);
}

/* Where zkboard is for a line the user can run: beside the program as it was
 * started, "zkboard" on the PATH, beside the program's own file; empty if nowhere. */
std::string BoardLauncher(const std::string &argv0)
{
    if (argv0.find('/') != std::string::npos) {
        const std::string beside = argv0.substr(0, argv0.rfind('/') + 1) + "zkboard";
        if (access(beside.c_str(), X_OK) == 0)
            return beside;
    }
    if (gchar *found = g_find_program_in_path("zkboard")) {
        g_free(found);
        return "zkboard";
    }
    const std::string own = OwnDir() + "/zkboard";
    return access(own.c_str(), X_OK) == 0 ? own : std::string();
}

/* The program as the user can start it again: as it was started when that names
 * this program's file, else the file itself. */
std::string ProgramWord(const std::string &argv0)
{
    char *self = g_file_read_link("/proc/self/exe", nullptr);
    std::string own = self ? self : argv0;
    g_free(self);
    gchar *found =
        argv0.find('/') != std::string::npos ? g_strdup(argv0.c_str()) : g_find_program_in_path(argv0.c_str());
    char *real = found ? realpath(found, nullptr) : nullptr;
    const bool same = real != nullptr && own == real;
    std::free(real);
    g_free(found);
    return same ? argv0 : own;
}

/* The slave chip's devices are there (or the board's emulation answers for them);
 * otherwise says which are missing and how to run the server on the virtual board. */
bool ChipPresent(int argc, char **argv)
{
    const std::vector<std::string> missing = zkfront::MissingChipDevices();
    if (missing.empty())
        return true;
    for (const std::string &m : missing)
        std::fprintf(stderr, "zkcam-serve: %s\n", m.c_str());
    const std::string launcher = BoardLauncher(argv[0]);
    if (launcher.empty() && zkfront::OnChipHostArchitecture()) {
        std::fputs("zkcam-serve: the slave chip's kernel drivers are not loaded on this machine\n", stderr);
        return false;
    }
    std::string cmd = (launcher.empty() ? std::string("zkboard") : zkfront::ShellWord(launcher)) + " run -- " +
        zkfront::ShellWord(ProgramWord(argv[0]));
    for (int i = 1; i < argc; i++)
        cmd += " " + zkfront::ShellWord(argv[i]);
    std::fprintf(stderr,
                 "zkcam-serve: this machine has no slave chip; on a development machine run it on the virtual "
                 "board:\n  %s\n",
                 cmd.c_str());
    if (launcher.empty())
        std::fputs(
            "zkcam-serve: zkboard is not installed: it comes with the package zkpciv-board (apt install "
            "zkpciv-board)\n",
            stderr);
    return false;
}

/* Every element the served streams are made of, besides the encoders: false after
 * naming the missing ones and their packages. */
bool ElementsPresent(const Options &o)
{
    struct Need {
        const char *element, *package;
        bool needed;
    };
    const Need needs[] = {
        {"zkpcivsrc", "gstreamer1.0-zkpciv", true},
        {"appsrc", "gstreamer1.0-plugins-base", true},
        {"appsink", "gstreamer1.0-plugins-base", true},
        {"h264parse", "gstreamer1.0-plugins-bad", o.codec == Codec::H264},
        {"rtph264pay", "gstreamer1.0-plugins-good", o.codec == Codec::H264},
        {"rtpjpegpay", "gstreamer1.0-plugins-good", o.codec == Codec::Mjpeg},
    };
    bool ok = true;
    for (const Need &n : needs) {
        if (!n.needed || Has(n.element))
            continue;
        std::fprintf(stderr, "zkcam-serve: no GStreamer element %s (package %s)\n", n.element, n.package);
        ok = false;
    }
    if (!Has("zkpcivsrc"))
        std::fprintf(stderr,
                     "zkcam-serve: GStreamer looks for zkpcivsrc in GST_PLUGIN_PATH (%s) and its system "
                     "directory; a build tree's zkcam-serve uses the build's own\n",
                     std::getenv("GST_PLUGIN_PATH") ? std::getenv("GST_PLUGIN_PATH") : "not set");
    return ok;
}

// What the server holds open besides its clients (the main loop, the capture
// process's pipes, GStreamer's and libsoup's own), and at most per client: an
// RTSP client's connection, its RTP and RTCP sockets over UDP, its share of its
// media's pipeline; a browser's connection and its view's pipeline.
constexpr rlim_t kDescriptorsBase = 64;
constexpr rlim_t kDescriptorsPerClient = 8;

/* Enough descriptors for --max-clients: the soft limit raised as far as needed,
 * within the hard one. False after saying what to raise. */
bool EnoughDescriptors(const Options &o)
{
    const rlim_t need = kDescriptorsBase + kDescriptorsPerClient * rlim_t(o.max_clients);
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= need)
        return true;
    if (r.rlim_max == RLIM_INFINITY || r.rlim_max >= need) {
        r.rlim_cur = need;
        if (setrlimit(RLIMIT_NOFILE, &r) == 0)
            return true;
    }
    std::fprintf(stderr,
                 "zkcam-serve: --max-clients %d needs up to %llu open files, and the limit is %llu: raise it "
                 "(ulimit -n, LimitNOFILE= of the service) or give fewer clients\n",
                 o.max_clients, (unsigned long long)need,
                 (unsigned long long)(r.rlim_max == RLIM_INFINITY ? r.rlim_cur : r.rlim_max));
    return false;
}

std::string Json(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (static_cast<unsigned char>(c) >= 0x20)
            out += c;
    }
    return out + "\"";
}

struct Server {
    int argc = 0;
    char **argv = nullptr;
    Options options;
    Users users;
    Encoders encoders;
    ClientCount clients;
    Capture *capture = nullptr;
    RtspSide *rtsp = nullptr;
    HttpSide *http = nullptr;
    GMainLoop *loop = nullptr;
    int status = 0;
    // For the rates: pictures and bytes at the previous status line.
    uint64_t last_pictures[ZK_CAMERA_COUNT] = {};
    uint64_t last_bytes = 0;
    gint64 last_time = 0;
    double rate[ZK_CAMERA_COUNT] = {};
    double bitrate = 0;
};

void Measure(Server &s)
{
    gint64 now = g_get_monotonic_time();
    double dt = (now - s.last_time) / 1e6;
    if (dt <= 0)
        return;
    for (int c : s.options.cameras) {
        uint64_t p = s.capture->Pictures(c);
        s.rate[c] = (p - s.last_pictures[c]) / dt;
        s.last_pictures[c] = p;
    }
    uint64_t b = s.rtsp->EncodedBytes();
    s.bitrate = (b - s.last_bytes) * 8 / dt;
    s.last_bytes = b;
    s.last_time = now;
}

/* Pictures per second read from the camera over the last measure, or 0 while
 * it is not captured. */
std::string Rate(const Server &s, int camera)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", s.capture->Capturing(camera) ? s.rate[camera] : 0.0);
    return text;
}

std::string State(Server &s, const std::string &host)
{
    std::string j = "{\"cameras\": [";
    bool first = true;
    for (int c : s.options.cameras) {
        j += std::string(first ? "" : ", ") + "{\"camera\": " + std::to_string(c) +
            ", \"width\": " + std::to_string(s.options.width) + ", \"height\": " + std::to_string(s.options.height) +
            ", \"fps\": " + std::to_string(s.options.fps) + ", \"measured_fps\": " + Rate(s, c) +
            ", \"capturing\": " + (s.capture->Capturing(c) ? "true" : "false") +
            ", \"pictures\": " + std::to_string(s.capture->Pictures(c)) +
            ", \"jpeg_pictures\": " + std::to_string(s.http ? s.http->Encoded(c) : 0) +
            ", \"rtsp_url\": " + Json(s.rtsp->Url(host, c)) + ", \"mjpeg_path\": \"/cam" + std::to_string(c) +
            ".mjpeg\"}";
        first = false;
    }
    char rates[64];
    std::snprintf(rates, sizeof rates, "%.1f", s.bitrate / 1000);
    j += "], \"clients\": {\"rtsp\": " + std::to_string(s.clients.rtsp) +
        ", \"http\": " + std::to_string(s.clients.http) + ", \"max\": " + std::to_string(s.clients.max) +
        "}, \"encoders\": {\"rtsp\": " +
        Json(s.options.codec == Codec::H264 ? s.encoders.h264_name : s.encoders.jpeg_name) +
        ", \"jpeg\": " + Json(s.encoders.jpeg_name) + "}, \"rtsp_kbit_per_s\": " + rates + "}";
    return j;
}

gboolean OnStats(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    Measure(s);
    std::string line = "zkcam-serve: " + std::to_string(s.clients.rtsp + s.clients.http) + " clients (" +
        std::to_string(s.clients.rtsp) + " rtsp, " + std::to_string(s.clients.http) + " http)";
    for (int c : s.options.cameras) {
        char part[64];
        std::snprintf(part, sizeof part, ", camera %d %.1f pictures/s", c, s.rate[c]);
        line += part;
    }
    char part[64];
    std::snprintf(part, sizeof part, ", rtsp %.2f Mbit/s%s", s.bitrate / 1e6,
                  s.capture->Running() ? "" : ", not capturing");
    std::printf("%s%s\n", line.c_str(), part);
    return G_SOURCE_CONTINUE;
}

gboolean OnQuit(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    std::printf("zkcam-serve: ending every session\n");
    g_main_loop_quit(s.loop);
    return G_SOURCE_CONTINUE;
}

/* SIGHUP: the users file read again; a file refused leaves the users as they were. */
gboolean OnReload(gpointer data)
{
    auto &s = *static_cast<Server *>(data);
    if (s.options.users_file.empty()) {
        std::printf("zkcam-serve: SIGHUP: no users file to read again (no --users)\n");
        return G_SOURCE_CONTINUE;
    }
    Users fresh;
    if (!ReadUsers(s.options.users_file, fresh)) {
        std::fprintf(stderr, "zkcam-serve: SIGHUP: the users file is refused; the %zu users read before stay\n",
                     s.users.size());
        return G_SOURCE_CONTINUE;
    }
    // The HTTP side looks the users up in s.users at each login.
    if (s.rtsp != nullptr)
        s.rtsp->ReplaceUsers(s.users, fresh);
    s.users = std::move(fresh);
    std::printf("zkcam-serve: SIGHUP: %zu users from %s; the sessions already open stay\n", s.users.size(),
                s.options.users_file.c_str());
    return G_SOURCE_CONTINUE;
}

int Serve(Server &s)
{
    Options &o = s.options;
    // From the start on, so that a reload while it starts (systemctl reload right
    // after start) cannot end it: read once the main loop runs.
    g_unix_signal_add(SIGHUP, OnReload, &s);
    bool loopback = false;
    if (auto why = LoopbackCheck(o, loopback); !why.empty())
        return UsageError(why);
    if (!loopback && o.users_file.empty() && !o.no_auth)
        return UsageError("refusing to serve on " + o.bind +
                          " without authentication: give --users FILE (or --no-auth to serve anyone who can "
                          "reach it)");
    if (!o.users_file.empty() && !ReadUsers(o.users_file, s.users))
        return 2;
    GTlsCertificate *tls = nullptr;
    if (!o.tls_cert.empty() && (tls = LoadTls(o)) == nullptr)
        return 2;
    if (!EnoughDescriptors(o))
        return 2;
    // What it serves from, checked now rather than client by client.
    UseOwnElement();
    gst_init(nullptr, nullptr);
    const bool elements = ElementsPresent(o);
    if (!ChooseEncoders(o, s.encoders) || !elements || !ChipPresent(s.argc, s.argv)) {
        if (tls != nullptr)
            g_object_unref(tls);
        return 2;
    }
    s.clients.max = o.max_clients;
    s.loop = g_main_loop_new(nullptr, FALSE);
    Capture capture(o);
    RtspSide rtsp(o, s.users, s.encoders, capture, s.clients);
    std::optional<HttpSide> http;
    s.capture = &capture;
    s.rtsp = &rtsp;
    if (!rtsp.Start(tls))
        return 1;
    if (o.http) {
        http.emplace(o, s.users, s.encoders, capture, s.clients);
        http->state_json = [&s](const std::string &host) { return State(s, host); };
        http->rtsp_url = [&rtsp](const std::string &host, int camera) { return rtsp.Url(host, camera); };
        if (!http->Start(tls))
            return 1;
        s.http = &*http;
    }
    if (tls != nullptr)
        g_object_unref(tls);
    capture.on_fault = [&s](const std::string &why) {
        std::fprintf(stderr, "zkcam-serve: %s: every client of it gets the end of stream\n", why.c_str());
        if (s.http)
            s.http->CloseClients(why);
        s.rtsp->EndMedias();
        // The end of stream first, then the connections: of the clients of the
        // capture that failed, not of those who come meanwhile for the next.
        struct Fault {
            Server *s;
            gint64 at_us;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 500,
            [](gpointer p) -> gboolean {
                auto *f = static_cast<Fault *>(p);
                f->s->rtsp->CloseClients(f->at_us);
                return G_SOURCE_REMOVE;
            },
            new Fault{&s, g_get_monotonic_time()}, [](gpointer p) { delete static_cast<Fault *>(p); });
        if (!s.options.restart) {
            s.status = 1;
            g_timeout_add(
                1000,
                [](gpointer p) -> gboolean {
                    g_main_loop_quit(static_cast<Server *>(p)->loop);
                    return G_SOURCE_REMOVE;
                },
                &s);
        }
    };

    std::string size = std::to_string(o.width) + "x" + std::to_string(o.height);
    const std::string host = ReachableHost(o.bind);
    for (int c : o.cameras)
        std::printf("zkcam-serve: camera %d at %s, %d pictures/s: %s\n", c, size.c_str(), o.fps,
                    rtsp.Url(host, c).c_str());
    if (http)
        std::printf("zkcam-serve: live view in a browser: %s\n", http->Url(host).c_str());
    std::printf("zkcam-serve: %s, %s; at most %d clients; %s\n",
                s.users.empty() ? "no authentication" : (std::to_string(s.users.size()) + " users").c_str(),
                o.tls_cert.empty() ? "no TLS" : "TLS", o.max_clients,
                o.idle_release ? "capturing only while watched" : "capturing all the time");

    if (!o.idle_release)
        capture.KeepOpen();
    g_unix_signal_add(SIGTERM, OnQuit, &s);
    g_unix_signal_add(SIGINT, OnQuit, &s);
    s.last_time = g_get_monotonic_time();
    // The rates for /state.json even without status lines.
    g_timeout_add_seconds(
        guint(o.stats_interval_s ? o.stats_interval_s : 2),
        o.stats_interval_s ? OnStats : +[](gpointer p) -> gboolean {
            Measure(*static_cast<Server *>(p));
            return G_SOURCE_CONTINUE;
        },
        &s);
    g_timeout_add_seconds(
        kTrimS,
        [](gpointer) -> gboolean {
            malloc_trim(0);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    g_main_loop_run(s.loop);

    rtsp.CloseClients();
    if (http)
        http->CloseClients();
    capture.on_fault = nullptr;
    capture.Shutdown();
    // Let the closing connections say goodbye.
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); i++) {}
    return s.status;
}

} // namespace
} // namespace zkserve

int main(int argc, char **argv)
{
    using namespace zkserve;
    if (argc >= 2 && std::strcmp(argv[1], kCaptureArg) == 0)
        return CaptureMain();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs(ZK_VERSION_TEXT("zkcam-serve"), stdout);
            return 0;
        }
    }
    // Every client's stream and encoder run on threads of their own that end
    // with it, and glibc gave each such thread an arena of its own that kept
    // what it had freed: the server grew by about a picture for every client
    // that came and went. Two arenas, and what is free given back every few
    // seconds, keep it flat. MALLOC_ARENA_MAX, when set, still decides.
    if (std::getenv("MALLOC_ARENA_MAX") == nullptr)
        mallopt(M_ARENA_MAX, 2);
    Server s;
    s.argc = argc;
    s.argv = argv;
    if (auto why = Parse(argc, argv, s.options); !why.empty())
        return UsageError(why);
    return Serve(s);
}
