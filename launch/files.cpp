/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The files a launcher makes for its layers (see zklaunch/files.h). */
#include "zklaunch/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

/* The kernel's rule for a link in a shared directory (fs.protected_symlinks), as if
 * it were on: a link is followed when it is the follower's own, or its directory is
 * not sticky and world-writable, or it belongs to the directory's owner. */
bool may_follow(const std::string &path, const struct stat &link, std::string &why)
{
    if (link.st_uid == geteuid())
        return true;
    struct stat dir {};
    std::string parent = parent_of(path);
    if (stat(parent.c_str(), &dir) != 0) {
        why = "cannot look at " + parent + ": " + std::strerror(errno);
        return false;
    }
    if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) || dir.st_uid == link.st_uid)
        return true;
    why = path + " is a link that another user (uid " + std::to_string(link.st_uid) +
        ") made in the shared directory " + parent + ": not followed";
    return false;
}

/* The kernel's rule for opening a file that is there in a shared directory
 * (fs.protected_regular), as if it were on: another user's file in a sticky
 * directory that everybody may write is not opened, unless it is the directory
 * owner's. */
bool may_open_existing(const std::string &path, const struct stat &file, std::string &why)
{
    if (file.st_uid == geteuid())
        return true;
    struct stat dir {};
    std::string parent = parent_of(path);
    if (stat(parent.c_str(), &dir) != 0 || (dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH) ||
        dir.st_uid == file.st_uid)
        return true;
    why = path + " is a file of another user (uid " + std::to_string(file.st_uid) + ") in the shared directory " +
        parent + ": not written";
    return false;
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
    bool made = mkdir(path.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) {
        why = "cannot make " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat link {};
    if (!made && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !may_follow(path, link, why))
        return false;
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (fchmod(fd, 0600) != 0) {
            why = "cannot set the mode of " + path + ": " + std::strerror(errno);
            close(fd);
            unlink(path.c_str());
            return -1;
        }
    } else if (errno == EEXIST) {
        struct stat link {};
        if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !may_follow(path, link, why))
            return -1;
        // Not blocking on a FIFO without a reader: only a regular file will do.
        fd = open(path.c_str(), kFlags | O_NONBLOCK);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // The file as opened (a link followed): its own directory is the one that counts.
            std::string at, unknown;
            if (!may_open_existing(path_of(fd, at, unknown) ? at : path, st, why)) {
                close(fd);
                return -1;
            }
            if (ftruncate(fd, 0) != 0) {
                why = "cannot empty " + path + ": " + std::strerror(errno);
                close(fd);
                return -1;
            }
        }
    }
    if (fd < 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return -1;
    }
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
    Dir dir;
    std::string parent = parent_of(file);
    dir.fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir.path = parent;
    if (dir.fd < 0) {
        why = "cannot open " + parent + ": " + std::strerror(errno);
        return -1;
    }
    std::string name = file.substr(parent == "/" ? 1 : parent.size() + 1) + suffix;
    beside = (parent == "/" ? "" : parent) + "/" + name;
    return new_file_at(dir, name, flags, mode, why);
}

} // namespace zklaunch
