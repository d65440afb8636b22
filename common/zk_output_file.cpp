/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Output files that appear under their names only when they are complete. */
#include "zk_output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zkfront {

namespace {

void (*s_made)(const std::string &) = nullptr;
void (*s_gone)(const std::string &) = nullptr;

void RemoveOnAbort(const std::string &path)
{
    if (s_made != nullptr)
        s_made(path);
}

void KeepOnAbort(const std::string &path)
{
    if (s_gone != nullptr)
        s_gone(path);
}

std::string Errno(const std::string &what, int e)
{
    return what + ": " + std::strerror(e);
}

enum class Kind { New, Regular, Stream, Special };

std::string DirOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* Why the link `link` (its lstat in `st`) on the way from `path` is not followed, or
 * empty: the kernel's protected_symlinks rule. The link is the user's own, or its
 * directory is not sticky and writable by everyone, or the link is the directory
 * owner's. */
std::string LinkRefused(const std::string &path, const std::string &link, const struct stat &st)
{
    const std::string dir = DirOf(link);
    struct stat ds {};
    if (stat(dir.c_str(), &ds) != 0)
        return Errno(path, errno);
    const bool open_to_all = (ds.st_mode & S_ISVTX) != 0 && (ds.st_mode & S_IWOTH) != 0;
    if (st.st_uid == geteuid() || !open_to_all || st.st_uid == ds.st_uid)
        return {};
    return path + ": " + (link == path ? std::string() : "leads through " + link + ", ") + "a symbolic link of uid " +
        std::to_string(st.st_uid) + " in " + dir +
        ", a sticky directory that everyone can write: not followed (the kernel's protected_symlinks rule); "
        "name the file itself";
}

/* Where `path` leads (its own name, or the end of its links) and what is there; the
 * reason when it cannot be written. `follow` is set when the end is one of the
 * kernel's own links (/proc/self/fd/N of a pipe), which only the kernel resolves. */
std::string Resolve(const std::string &path, std::string &target, Kind &kind, bool &follow)
{
    if (path.empty())
        return "an empty file name";
    if (path.back() == '/')
        return path + ": names a directory; name a file";
    target = path;
    follow = false;
    std::string at = path, last_link, text;
    struct stat st {};
    for (int hops = 0;; hops++) {
        if (lstat(at.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return Errno(path, errno);
            if (hops == 0) {
                kind = Kind::New;
                return {};
            }
            if (stat(path.c_str(), &st) != 0)
                return path + ": a symbolic link to nothing (" + text + "); name the file itself";
            target = last_link;
            follow = true;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            target = at;
            break;
        }
        if (hops >= 40)
            return Errno(path, ELOOP);
        if (std::string why = LinkRefused(path, at, st); !why.empty())
            return why;
        char to[PATH_MAX];
        const ssize_t n = readlink(at.c_str(), to, sizeof to);
        if (n < 0)
            return Errno(path, errno);
        text.assign(to, static_cast<size_t>(n));
        last_link = at;
        // A relative link is resolved from its own directory, as the kernel does.
        at = !text.empty() && text[0] == '/' ? text : DirOf(at) + "/" + text;
    }
    if (S_ISDIR(st.st_mode))
        return path + ": is a directory; name a file";
    if (S_ISREG(st.st_mode))
        kind = Kind::Regular;
    else
        kind = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ? Kind::Stream : Kind::Special;
    return {};
}

/* dir/.zkcam-PID-N: in the same directory, so the rename is atomic; hidden from
 * globs, and short, so that it fits wherever the name itself fits. */
std::string TempName(const std::string &dir)
{
    static std::atomic<unsigned> serial{0};
    return dir + "/.zkcam-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
}

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

/* The errors by which open(O_TMPFILE) says that the kernel or the filesystem lacks it. */
bool NoTmpfile(int e)
{
    return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

/* Keeps the process's own files off descriptors 0 to 2. */
int AboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int e = errno;
    close(fd);
    errno = e;
    return moved;
}

/* Makes a new temporary name in `dir` by `make(name)` (0, or -1 with errno), trying
 * the next name while one is taken. The name (registered for removal on abort), or
 * empty with errno. */
template <typename F> std::string NewTemp(const std::string &dir, F make)
{
    for (int tries = 0; tries < 100; tries++) {
        std::string name = TempName(dir);
        RemoveOnAbort(name);
        if (make(name) == 0)
            return name;
        const int e = errno;
        KeepOnAbort(name);
        if (e != EEXIST) {
            errno = e;
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

} // namespace

void OnTemporaryNames(void (*made)(const std::string &), void (*gone)(const std::string &))
{
    s_made = made;
    s_gone = gone;
}

std::string OutputFile::Check(const std::string &path, bool &in_place, bool &stream)
{
    std::string target;
    Kind kind = Kind::New;
    bool follow = false;
    std::string why = Resolve(path, target, kind, follow);
    in_place = kind == Kind::Stream || kind == Kind::Special;
    stream = kind == Kind::Stream;
    return why;
}

bool OutputFile::Open(const std::string &path, std::string &err)
{
    Discard();
    path_ = path;
    Kind kind = Kind::New;
    bool follow = false;
    if (err = Resolve(path, target_, kind, follow); !err.empty())
        return false;
    in_place_ = kind == Kind::Stream || kind == Kind::Special;
    unnamed_ = false;
    int fd = -1;
    if (in_place_) {
        // What was looked at is what is opened: no link put there since is followed.
        fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    } else {
        const std::string dir = DirOf(target_);
        fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // linkat needs /proc to name the unnamed file.
        if (fd >= 0 && access(ProcPath(fd).c_str(), F_OK) != 0) {
            close(fd);
            fd = -1;
            errno = EOPNOTSUPP;
        }
        if (fd < 0 && !NoTmpfile(errno)) {
            err = Errno(path_, errno);
            return false;
        }
        unnamed_ = fd >= 0;
        if (fd < 0) {
            temp_ = NewTemp(dir, [&fd](const std::string &name) {
                fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                return fd < 0 ? -1 : 0;
            });
            if (temp_.empty()) {
                err = Errno(path_, errno);
                return false;
            }
        }
    }
    fd_ = AboveStandard(fd);
    if (fd_ < 0) {
        err = Errno(path_, errno);
        Discard();
        return false;
    }
    return true;
}

FILE *OutputFile::Stream(std::string &err)
{
    const int fd = fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        err = Errno(path_, fd_ < 0 ? EBADF : errno);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

bool OutputFile::Place(std::string &err)
{
    if (fd_ < 0) {
        err = Errno(path_, EBADF);
        return false;
    }
    if (!in_place_) {
        // The name may have changed since Open: nothing but a regular file is replaced.
        struct stat st {};
        const bool exists = lstat(target_.c_str(), &st) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            err = path_ + ": is no longer a regular file; it is not replaced";
            return false;
        }
        bool ok = false;
        int e = 0;
        if (unnamed_) {
            const std::string proc = ProcPath(fd_);
            // A new name is linked at once; an existing file is replaced by a rename.
            ok = !exists && linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            e = errno;
            if (!ok && (exists || e == EEXIST)) {
                temp_ = NewTemp(DirOf(target_), [&proc](const std::string &name) {
                    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
                });
                ok = !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) == 0;
                e = errno;
            }
        } else {
            ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
            e = errno;
        }
        if (!temp_.empty()) {
            if (!ok)
                unlink(temp_.c_str());
            KeepOnAbort(temp_);
            temp_.clear();
        }
        if (!ok) {
            err = Errno(path_, e);
            return false;
        }
    }
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        err = Errno(path_, errno);
        return false;
    }
    return true;
}

void OutputFile::Discard()
{
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        KeepOnAbort(temp_);
        temp_.clear();
    }
}

} // namespace zkfront
