/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The settings file: one line per camera ("CAMERA WIDTH HEIGHT FOURCC NUM DEN"),
 * read and rewritten whole under an exclusive lock, so that two programs that
 * set two cameras at once both keep theirs.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

constexpr char kFile[] = "zkv4l2-devices";

// The directory the settings live in (close-on-exec), or -1: the board's own, or
// off the board the user's runtime directory; either the user's, writable by no one else.
int settings_dir()
{
    const char *board = std::getenv(zklaunch::env::kBoardName);
    const char *dir = std::getenv(zklaunch::env::kBoardRuntimeDir);
    mode_t forbidden = 077; // the board's directory is private
    if (!board || !*board) {
        dir = std::getenv("XDG_RUNTIME_DIR");
        forbidden = 022;
    } else if (!dir) {
        return -1; // a board's settings never go where another board's would
    }
    if (!dir || dir[0] != '/')
        return -1;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & forbidden) != 0)) {
        zki::libc().close(fd);
        fd = -1;
    }
    return fd;
}

// The settings file, made 0600 when missing; only a regular file of the user's own with one link.
int settings_file(bool create)
{
    int dir = settings_dir();
    if (dir < 0)
        return -1;
    int fd = ::openat(dir, kFile, (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC, 0600);
    zki::libc().close(dir);
    struct stat st;
    if (fd >= 0 &&
        (zki::libc().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
         (st.st_mode & 077) != 0)) {
        zki::libc().close(fd);
        fd = -1;
    }
    return fd;
}

using Table = std::map<int, Settings>;

Table parse(int fd)
{
    Table t;
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0 && text.size() < 65536;)
        text.append(buf, static_cast<size_t>(n));
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break; // a line not yet whole is no setting
        std::string line = text.substr(at, end - at);
        at = end + 1;
        int camera = -1;
        unsigned w = 0, h = 0, fourcc = 0, num = 0, den = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%d %u %u %x %u %u%n", &camera, &w, &h, &fourcc, &num, &den, &used) == 6 &&
            static_cast<size_t>(used) == line.size() && camera >= 0 && camera < 1024 && num && den)
            t[camera] = {w, h, fourcc, {num, den}};
    }
    return t;
}

} // namespace

bool load_settings(int camera, Settings &s)
{
    int fd = settings_file(false);
    if (fd < 0)
        return false;
    flock(fd, LOCK_SH);
    Table t = parse(fd);
    zki::libc().close(fd);
    auto it = t.find(camera);
    if (it == t.end())
        return false;
    s = it->second;
    return true;
}

void save_settings(int camera, const Settings &s)
{
    int fd = settings_file(true);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX) == 0) {
        Table t = parse(fd);
        t[camera] = s;
        std::string text;
        for (const auto &[cam, v] : t) {
            char line[96];
            std::snprintf(line, sizeof line, "%d %u %u %08x %u %u\n", cam, v.width, v.height, v.pixelformat,
                          v.interval.numerator, v.interval.denominator);
            text += line;
        }
        if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()))
            (void)!ftruncate(fd, static_cast<off_t>(text.size()));
    }
    zki::libc().close(fd);
}

} // namespace zkv4l2
