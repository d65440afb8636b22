/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The files a launcher makes for its layers (see zklaunch/files.h). */
#include "zklaunch/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace zklaunch {
namespace {

std::string mode_text(mode_t m)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m & 07777));
    return buf;
}

std::string parent_of(const std::string &path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string join(const std::string &dir, const std::string &name)
{
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string shown(const std::string &dir)
{
    return dir.empty() ? "." : dir;
}

/* The directory above `dir`, a path of directories without links. */
std::string up(const std::string &dir)
{
    if (dir == "/")
        return dir;
    auto slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (dir.empty() || last == "..")
        return join(dir, "..");
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : dir.substr(0, slash);
}

/* Sticky and writable by everyone, as /tmp is: a directory where the kernel's rules
 * for shared directories hold. */
bool shared_sticky(int dir, const std::string &dir_path, bool &shared, std::string &why)
{
    struct stat st {};
    if (fstat(dir, &st) != 0) {
        why = "cannot look at " + shown(dir_path) + ": " + std::strerror(errno);
        return false;
    }
    shared = (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    return true;
}

uid_t owner_of(int dir)
{
    struct stat st {};
    return fstat(dir, &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

/* The kernel's rule for a link in a shared directory (fs.protected_symlinks), as if
 * it were on: the link `here` in `dir` is followed when it is the follower's own, or
 * its directory is not sticky and world-writable, or it belongs to the directory's
 * owner. */
bool may_follow(const std::string &here, const struct stat &link, int dir, const std::string &dir_path,
                std::string &why)
{
    if (link.st_uid == geteuid())
        return true;
    bool shared = false;
    if (!shared_sticky(dir, dir_path, shared, why))
        return false;
    if (!shared || owner_of(dir) == link.st_uid)
        return true;
    why = here + " is a link that another user (uid " + std::to_string(link.st_uid) +
        ") made in the shared directory " + shown(dir_path) + ": not followed";
    return false;
}

/* The kernel's rule for opening a file that is there in a shared directory
 * (fs.protected_regular), as if it were on: another user's file `here` in a sticky
 * directory that everybody may write is not opened, unless it is the directory
 * owner's. */
bool may_open_existing(const std::string &here, const struct stat &file, int dir, const std::string &dir_path,
                       std::string &why)
{
    if (file.st_uid == geteuid())
        return true;
    bool shared = false;
    if (!shared_sticky(dir, dir_path, shared, why))
        return false;
    if (!shared || owner_of(dir) == file.st_uid)
        return true;
    why = here + " is a file of another user (uid " + std::to_string(file.st_uid) + ") in the shared directory " +
        shown(dir_path) + ": not written";
    return false;
}

/* The root directory, through /proc/self/root where /proc is there: an emulator
 * with a sysroot of its own (qemu-user -L) shows that in place of "/" to what it
 * runs, and the names are the machine's. */
int open_root()
{
    int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

void push_front(std::deque<std::string> &todo, const std::string &text)
{
    std::deque<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t slash = text.find('/', at);
        std::size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > at)
            parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

/* Where a path leads: the directory that holds its end (O_PATH, the caller's to
 * close) and that directory as a path without links ("" for the working
 * directory), the end's name in it, and what is there (never a link). */
struct Walked {
    int dir = -1;
    std::string dir_path;
    std::string name;
    bool exists = false;
    bool dangling = false; // the end is a link to nothing
    bool named = true;     // the end is the name given, no link followed on the way
    struct stat st {};
    std::string here() const { return join(dir_path, name); }
};

/* Resolves `path` one name at a time from a directory descriptor, as the kernel
 * does, and holds every link on the way, to a directory as at the end, to
 * may_follow before it is followed (O_PATH and O_NOFOLLOW: nothing is followed
 * behind the check's back). Nothing is made. */
bool walk(const std::string &path, Walked &w, std::string &why)
{
    if (path.empty()) {
        why = "an empty name";
        return false;
    }
    const bool absolute = path[0] == '/';
    int cur = absolute ? open_root() : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) {
        why = std::string("cannot open ") + (absolute ? "/" : ".") + ": " + std::strerror(errno);
        return false;
    }
    std::string cur_path = absolute ? "/" : "";
    auto failed = [&](int e) {
        close(cur);
        why = "cannot reach " + path + ": " + std::strerror(e);
        return false;
    };
    auto at_end = [&](const std::string &name, const struct stat *st, bool dangling) {
        w.dir = cur;
        w.dir_path = cur_path;
        w.name = name;
        w.exists = st != nullptr;
        w.dangling = dangling;
        if (st)
            w.st = *st;
        return true;
    };
    std::deque<std::string> todo;
    push_front(todo, path);
    int links = 0;
    bool end_link = false;
    while (!todo.empty()) {
        std::string name = todo.front();
        todo.pop_front();
        bool last = todo.empty();
        std::string here = join(cur_path, name);
        struct stat st {};
        if (fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            if (e == ENOENT && (last || end_link))
                return at_end(name, nullptr, end_link);
            return failed(e);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40)
                return failed(ELOOP);
            if (!may_follow(here, st, cur, cur_path, why)) {
                close(cur);
                return false;
            }
            char text[PATH_MAX];
            ssize_t n = readlinkat(cur, name.c_str(), text, sizeof text);
            if (n <= 0)
                return failed(n == 0 ? ENOENT : errno);
            w.named = false;
            end_link = end_link || last;
            // A relative link goes on from its own directory, an absolute one from the root.
            if (text[0] == '/') {
                close(cur);
                cur = open_root();
                cur_path = "/";
                if (cur < 0) {
                    why = std::string("cannot open /: ") + std::strerror(errno);
                    return false;
                }
            }
            push_front(todo, std::string(text, static_cast<std::size_t>(n)));
            if (todo.empty())
                todo.push_back(".");
            continue;
        }
        if (last)
            return at_end(name, &st, false);
        if (!S_ISDIR(st.st_mode))
            return failed(ENOTDIR);
        int next = openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0)
            return failed(errno);
        close(cur);
        cur = next;
        cur_path = name == "." ? cur_path : name == ".." ? up(cur_path) : here;
    }
    // The root, or "." alone: the directory itself.
    struct stat st {};
    if (fstat(cur, &st) != 0)
        return failed(errno);
    return at_end(".", &st, false);
}

/* The absolute path of an open file or directory, checked to be the same one. */
bool path_of(int fd, std::string &abs, std::string &why)
{
    char proc[64], buf[PATH_MAX];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(proc, buf, sizeof buf - 1);
    struct stat a {
    }, b{};
    if (n > 0 && buf[0] == '/') {
        abs.assign(buf, static_cast<std::size_t>(n));
        if (fstat(fd, &a) == 0 && stat(abs.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
            return true;
    }
    why = "cannot tell where it lies (is /proc mounted?)";
    return false;
}

/* Every directory above `abs` may be changed only by this user or root, or is
 * sticky (as /tmp is): what lies below cannot be swapped by another user. */
bool safe_ancestors(const std::string &abs, std::string &why)
{
    for (std::string p = parent_of(abs);; p = parent_of(p)) {
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) {
            why = "cannot look at " + p + ": " + std::strerror(errno);
            return false;
        }
        bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
        bool shared = st.st_mode & (S_IWGRP | S_IWOTH);
        if (!owner_ok || (shared && !(st.st_mode & S_ISVTX))) {
            why = "it lies in " + p + ", which " +
                (owner_ok ? "others may write (mode " + mode_text(st.st_mode) + ", not sticky)"
                          : "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
            return false;
        }
        if (p == "/")
            return true;
    }
}

/* An opened directory: the user's own and written by no one else. */
bool check_own(int fd, const std::string &shown, Dir &dir, std::string &why)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = shown + " is not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = shown + " belongs to another user (uid " + std::to_string(st.st_uid) +
            "): a recording goes into a new directory or one of your own";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = shown + " may be written by others (mode " + mode_text(st.st_mode) +
            "): a recording goes into a new directory or one that only you may write";
        return false;
    }
    std::string at;
    if (!path_of(fd, at, why)) {
        why = shown + ": " + why;
        return false;
    }
    if (!safe_ancestors(at, why)) {
        why = shown + ": " + why;
        return false;
    }
    dir.fd = fd;
    dir.path = at;
    return true;
}

} // namespace

Dir::~Dir()
{
    if (fd >= 0)
        close(fd);
}

bool own_directory(const std::string &path, Dir &dir, std::string &why)
{
    // Nothing is made before every link on the way is accepted.
    Walked w;
    if (!walk(path, w, why))
        return false;
    if (w.dangling) {
        why = "cannot make " + path + ": it is a link to nothing";
        close(w.dir);
        return false;
    }
    bool made = !w.exists && mkdirat(w.dir, w.name.c_str(), 0700) == 0;
    if (!w.exists && !made && errno != EEXIST) {
        why = "cannot make " + path + ": " + std::strerror(errno);
        close(w.dir);
        return false;
    }
    int fd = openat(w.dir, w.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(w.dir);
    if (fd < 0) {
        why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Made here: 0700 whatever the umask left of it.
    if (made && fchmod(fd, 0700) != 0) {
        why = "cannot set the mode of " + path + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (!check_own(fd, path, dir, why)) {
        close(fd);
        return false;
    }
    return true;
}

bool own_directory_at(const Dir &parent, const std::string &name, Dir &dir, std::string &why)
{
    std::string shown = parent.path + "/" + name;
    bool made = mkdirat(parent.fd, name.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        why = "cannot make " + shown + ": " + std::strerror(errno);
        return false;
    }
    int fd = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot open " + shown + ": " + std::strerror(errno);
        return false;
    }
    if (made && fchmod(fd, 0700) != 0) {
        why = "cannot set the mode of " + shown + ": " + std::strerror(errno);
        close(fd);
        return false;
    }
    if (!check_own(fd, shown, dir, why)) {
        close(fd);
        return false;
    }
    return true;
}

bool remove_at(const Dir &dir, const std::string &name)
{
    if (unlinkat(dir.fd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    return errno == EISDIR && (unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

int new_file_at(const Dir &dir, const std::string &name, int flags, mode_t mode, std::string &why)
{
    std::string shown = dir.path + "/" + name;
    struct stat st {};
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (st.st_uid != geteuid()) {
            why = shown + " is in the way: " + (S_ISLNK(st.st_mode) ? "a link" : "a file") + " of another user (uid " +
                std::to_string(st.st_uid) + ")";
            return -1;
        }
        if (S_ISDIR(st.st_mode) || unlinkat(dir.fd, name.c_str(), 0) != 0) {
            why = shown + " is in the way and cannot be removed";
            return -1;
        }
    }
    int fd = openat(dir.fd, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        why = "cannot make " + shown + ": " + std::strerror(errno);
        return -1;
    }
    if (fchmod(fd, mode) != 0) {
        why = "cannot set the mode of " + shown + ": " + std::strerror(errno);
        close(fd);
        unlinkat(dir.fd, name.c_str(), 0);
        return -1;
    }
    return fd;
}

int user_file(const std::string &path, std::string &abs, std::string &why)
{
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
    Walked w;
    if (!walk(path, w, why))
        return -1;
    int fd = -1;
    if (w.dangling || path.back() == '/') {
        errno = w.dangling ? ENOENT : EISDIR;
    } else if (!w.exists) {
        fd = openat(w.dir, w.name.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (fd >= 0 && fchmod(fd, 0600) != 0) {
            why = "cannot set the mode of " + path + ": " + std::strerror(errno);
            close(fd);
            unlinkat(w.dir, w.name.c_str(), 0);
            close(w.dir);
            return -1;
        }
    } else if (!S_ISREG(w.st.st_mode)) {
        // Only a regular file will do: a FIFO is never opened (it could block, and
        // another user's would read the trace).
        why = path + " is not a regular file";
        close(w.dir);
        return -1;
    } else {
        // The file's own directory is the one that counts.
        if (!may_open_existing(w.named ? path : w.here(), w.st, w.dir, w.dir_path, why)) {
            close(w.dir);
            return -1;
        }
        fd = openat(w.dir, w.name.c_str(), kFlags | O_NOFOLLOW | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != w.st.st_dev || st.st_ino != w.st.st_ino)) {
            why = path + " changed while it was opened";
            close(fd);
            close(w.dir);
            return -1;
        }
        if (fd >= 0 && ftruncate(fd, 0) != 0) {
            why = "cannot empty " + path + ": " + std::strerror(errno);
            close(fd);
            close(w.dir);
            return -1;
        }
    }
    if (fd < 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        close(w.dir);
        return -1;
    }
    close(w.dir);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        close(fd);
        return -1;
    }
    if (!path_of(fd, abs, why)) {
        why = path + ": " + why;
        close(fd);
        return -1;
    }
    return fd;
}

int new_file_beside(const std::string &file, const std::string &suffix, int flags, mode_t mode, std::string &beside,
                    std::string &why)
{
    // The directory the file lies in, reached as any name is: no link another user
    // planted on the way is followed.
    Walked w;
    if (!walk(file, w, why))
        return -1;
    Dir dir;
    dir.fd = w.dir;
    dir.path = shown(w.dir_path);
    std::string name = w.name + suffix;
    beside = join(w.dir_path, name);
    return new_file_at(dir, name, flags, mode, why);
}

int new_temp_file(const std::string &dir, const std::string &prefix, std::string &path, std::string &why)
{
    Walked w;
    if (!walk(dir, w, why))
        return -1;
    Dir d;
    d.fd = openat(w.dir, w.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(w.dir);
    if (d.fd < 0 || !path_of(d.fd, d.path, why)) {
        why = "cannot open " + dir + ": " + (d.fd < 0 ? std::strerror(errno) : why);
        return -1;
    }
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            why = "cannot make a name in " + dir + ": " + std::strerror(errno);
            return -1;
        }
        std::string name = prefix;
        for (unsigned char c : r)
            name += kLetters[c % (sizeof kLetters - 1)];
        int fd = openat(d.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            path = join(d.path, name);
            return fd;
        }
        if (errno != EEXIST) {
            why = "cannot make a file in " + dir + ": " + std::strerror(errno);
            return -1;
        }
    }
    why = "cannot make a file in " + dir + ": " + std::strerror(EEXIST);
    return -1;
}

} // namespace zklaunch
