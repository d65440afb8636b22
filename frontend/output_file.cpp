/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Output files that appear under their names only when they are complete. */
#include <zkfront/output_file.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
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

/* A descriptor closed with its holder. */
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { Reset(); }
    void Reset(int f = -1)
    {
        if (fd >= 0)
            close(fd);
        fd = f;
    }
    int Release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

/* Where a name leads: the directory that holds its end (a descriptor, and the
 * directory as a path without links, for what is shown and for the guard), the
 * end's name in it and what is there. An end that one of the kernel's own links
 * names (/proc/self/fd/N of a pipe) is held open in `kernel`: only the kernel can
 * resolve it. */
struct End {
    Fd dir;
    std::string dir_path; // empty for the working directory
    std::string name;
    Kind kind = Kind::New;
    struct stat st {};
    Fd kernel;
};

std::string Join(const std::string &dir, const std::string &name)
{
    if (dir.empty())
        return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

/* The directory above `dir`, a path of directories without links. */
std::string Up(const std::string &dir)
{
    if (dir == "/")
        return dir;
    const auto slash = dir.rfind('/');
    const std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (dir.empty() || last == "..")
        return Join(dir, "..");
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : dir.substr(0, slash);
}

std::string Shown(const std::string &dir)
{
    return dir.empty() ? "." : dir;
}

/* The root directory, through /proc/self/root where /proc is there: an emulator
 * with a sysroot of its own (qemu-user -L) shows that in place of "/" to what it
 * runs, and the names are the machine's. */
int OpenRoot()
{
    const int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

/* A directory that everyone may write and that is sticky, as /tmp is: there the
 * kernel's protected_* rules keep one user's names from steering another's writes. */
bool SharedSticky(const struct stat &dir)
{
    return (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

/* Why the link `here` (its lstat in `st`, in the directory `dir`) on the way from
 * `path` is not followed, or empty: the kernel's protected_symlinks rule, whatever
 * the machine's setting. The link is the user's own, or its directory is not sticky
 * and writable by everyone, or the link is the directory owner's. `named` tells
 * that the link is the name the user gave, `end` that it is the last on the way. */
std::string LinkRefused(const std::string &path, const std::string &here, int dir, const std::string &dir_path,
                        const struct stat &st, bool named, bool end)
{
    struct stat ds {};
    if (fstat(dir, &ds) != 0)
        return Errno(path, errno);
    if (st.st_uid == geteuid() || !SharedSticky(ds) || st.st_uid == ds.st_uid)
        return {};
    return path + ": " + (named ? std::string() : "leads through " + here + ", ") + "a symbolic link of uid " +
        std::to_string(st.st_uid) + " in " + Shown(dir_path) +
        ", a sticky directory that everyone can write: not followed (the kernel's protected_symlinks rule); "
        "name the " +
        (end ? "file" : "directory") + " itself";
}

/* Why the FIFO or regular file `here` (its lstat in `st`) is not written, or empty:
 * the kernel's protected_fifos and protected_regular rules, whatever the machine's
 * settings. Another user's FIFO or file in a sticky directory that everyone can
 * write is not opened (its owner would read what is written, or swap it), unless
 * it is the directory owner's. */
std::string EndRefused(const std::string &path, const std::string &here, int dir, const std::string &dir_path,
                       const struct stat &st, bool named)
{
    if (!S_ISFIFO(st.st_mode) && !S_ISREG(st.st_mode))
        return {};
    struct stat ds {};
    if (fstat(dir, &ds) != 0)
        return Errno(path, errno);
    if (st.st_uid == geteuid() || !SharedSticky(ds) || st.st_uid == ds.st_uid)
        return {};
    const bool fifo = S_ISFIFO(st.st_mode);
    return path + ": " + (named ? std::string() : "leads to " + here + ", ") + (fifo ? "a FIFO" : "a file") +
        " of uid " + std::to_string(st.st_uid) + " in " + Shown(dir_path) +
        ", a sticky directory that everyone can write: not " + (fifo ? "written" : "replaced") + " (the kernel's " +
        (fifo ? "protected_fifos" : "protected_regular") + " rule); name one of your own";
}

bool OnProc(int dir)
{
    struct statfs fs {};
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

/* Puts the names of `text` (a path, or a link's text) in front of those to walk. */
void PushFront(std::deque<std::string> &todo, const std::string &text)
{
    std::deque<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t slash = text.find('/', at);
        const size_t end = slash == std::string::npos ? text.size() : slash;
        if (end > at)
            parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // A link to "name/" leads to a directory, as the kernel reads it.
    if (!text.empty() && text.back() == '/')
        parts.push_back(".");
    todo.insert(todo.begin(), parts.begin(), parts.end());
}

/* Resolves `path` one name at a time from a directory descriptor, as the kernel
 * does, every link on the way checked by the kernel's rule before it is followed
 * (O_PATH and O_NOFOLLOW: nothing is followed behind the check's back). The reason
 * when it cannot be written, with its errno in `e`. */
std::string Walk(const std::string &path, End &end, int &e)
{
    e = EINVAL;
    if (path.empty()) {
        e = ENOENT;
        return "an empty file name";
    }
    if (path.back() == '/') {
        e = EISDIR;
        return path + ": names a directory; name a file";
    }
    const bool absolute = path[0] == '/';
    Fd cur(absolute ? OpenRoot() : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (cur.fd < 0) {
        e = errno;
        return Errno(path, e);
    }
    std::string cur_path = absolute ? "/" : "";
    std::deque<std::string> todo;
    PushFront(todo, path);
    int links = 0;
    bool followed = false;
    std::string end_text; // the text of the link that the end is, while its target is walked
    while (!todo.empty()) {
        const std::string name = todo.front();
        todo.pop_front();
        const bool last = todo.empty();
        const std::string here = Join(cur_path, name);
        struct stat st {};
        if (fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            e = errno;
            if (e == ENOENT && !end_text.empty())
                return path + ": a symbolic link to nothing (" + end_text + "); name the file itself";
            if (e != ENOENT || !last)
                return Errno(path, e);
            end.dir.Reset(cur.Release());
            end.dir_path = cur_path;
            end.name = name;
            end.kind = Kind::New;
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) {
                e = ELOOP;
                return Errno(path, e);
            }
            if (std::string why = LinkRefused(path, here, cur.fd, cur_path, st, !followed && last, last);
                !why.empty()) {
                e = EACCES;
                return why;
            }
            if (OnProc(cur.fd)) {
                // The kernel's own links (a descriptor's, the process's) need not name a
                // path: what they lead to is opened through the kernel.
                Fd kernel(openat(cur.fd, name.c_str(), O_PATH | O_CLOEXEC));
                struct stat ks {};
                if (kernel.fd < 0 || fstat(kernel.fd, &ks) != 0) {
                    e = errno;
                    return Errno(path, e);
                }
                if (!S_ISDIR(ks.st_mode) && !S_ISREG(ks.st_mode)) {
                    if (!last) {
                        e = ENOTDIR;
                        return Errno(path, e);
                    }
                    end.dir.Reset(cur.Release());
                    end.dir_path = cur_path;
                    end.name = name;
                    end.st = ks;
                    end.kind = S_ISCHR(ks.st_mode) || S_ISFIFO(ks.st_mode) ? Kind::Stream : Kind::Special;
                    end.kernel.Reset(kernel.Release());
                    return {};
                }
            }
            char to[PATH_MAX];
            const ssize_t n = readlinkat(cur.fd, name.c_str(), to, sizeof to);
            if (n <= 0) {
                e = n == 0 ? ENOENT : errno;
                return Errno(path, e);
            }
            const std::string text(to, static_cast<size_t>(n));
            if (last)
                end_text = text;
            followed = true;
            // A relative link goes on from its own directory, an absolute one from the root.
            if (text[0] == '/') {
                cur.Reset(OpenRoot());
                cur_path = "/";
                if (cur.fd < 0) {
                    e = errno;
                    return Errno(path, e);
                }
            }
            PushFront(todo, text);
            if (todo.empty()) {
                e = EISDIR;
                return path + ": is a directory; name a file";
            }
            continue;
        }
        if (last) {
            if (S_ISDIR(st.st_mode)) {
                e = EISDIR;
                return path + ": is a directory; name a file";
            }
            if (std::string why = EndRefused(path, here, cur.fd, cur_path, st, !followed); !why.empty()) {
                e = EACCES;
                return why;
            }
            end.dir.Reset(cur.Release());
            end.dir_path = cur_path;
            end.name = name;
            end.st = st;
            if (S_ISREG(st.st_mode))
                end.kind = Kind::Regular;
            else
                end.kind = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) ? Kind::Stream : Kind::Special;
            return {};
        }
        if (!S_ISDIR(st.st_mode)) {
            e = ENOTDIR;
            return Errno(path, e);
        }
        Fd next(openat(cur.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.fd < 0) {
            e = errno;
            return Errno(path, e);
        }
        cur.Reset(next.Release());
        cur_path = name == "." ? cur_path : name == ".." ? Up(cur_path) : here;
    }
    // Only "." components, or a link to one: the directory itself.
    e = EISDIR;
    return path + ": is a directory; name a file";
}

/* .zkpciv-PID-N: in the file's own directory, so the rename is atomic; hidden from
 * globs, and short, so that it fits wherever the name itself fits. */
std::string TempName()
{
    static std::atomic<unsigned> serial{0};
    return ".zkpciv-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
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

} // namespace

void OnTemporaryNames(void (*made)(const std::string &), void (*gone)(const std::string &))
{
    s_made = made;
    s_gone = gone;
}

/* Makes a new temporary name in the directory by `make(name)` (0, or -1 with errno),
 * trying the next name while one is taken. The name (registered for removal on
 * abort), or empty with errno. */
template <typename F> std::string OutputFile::NewTemp(F make)
{
    for (int tries = 0; tries < 100; tries++) {
        std::string name = TempName();
        RemoveOnAbort(Join(dir_path_, name));
        if (make(name) == 0)
            return name;
        const int e = errno;
        KeepOnAbort(Join(dir_path_, name));
        if (e != EEXIST) {
            errno = e;
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

std::string OutputFile::Check(const std::string &path, bool &in_place, bool &stream)
{
    End end;
    int e = 0;
    std::string why = Walk(path, end, e);
    in_place = end.kind == Kind::Stream || end.kind == Kind::Special;
    stream = end.kind == Kind::Stream;
    return why;
}

bool OutputFile::Open(const std::string &path, std::string &err)
{
    Discard();
    path_ = path;
    error_ = 0;
    End end;
    if (err = Walk(path, end, error_); !err.empty())
        return false;
    in_place_ = end.kind == Kind::Stream || end.kind == Kind::Special;
    unnamed_ = false;
    dir_ = end.dir.Release();
    dir_path_ = end.dir_path;
    name_ = end.name;
    int fd = -1;
    if (end.kernel.fd >= 0) {
        fd = open(ProcPath(end.kernel.fd).c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else if (in_place_) {
        // What was looked at is what is opened: no link put there since is followed,
        // and nothing else that took its name is written.
        fd = openat(dir_, name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
        struct stat st {};
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_dev != end.st.st_dev || st.st_ino != end.st.st_ino)) {
            close(fd);
            fd = -1;
            errno = ESTALE;
        }
    } else {
        fd = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        // linkat needs /proc to name the unnamed file.
        if (fd >= 0 && access(ProcPath(fd).c_str(), F_OK) != 0) {
            close(fd);
            fd = -1;
            errno = EOPNOTSUPP;
        }
        if (fd < 0 && !NoTmpfile(errno)) {
            error_ = errno;
            err = Errno(path_, error_);
            Discard();
            return false;
        }
        unnamed_ = fd >= 0;
        if (fd < 0) {
            temp_ = NewTemp([this, &fd](const std::string &name) {
                fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
                return fd < 0 ? -1 : 0;
            });
            if (temp_.empty()) {
                error_ = errno;
                err = Errno(path_, error_);
                Discard();
                return false;
            }
        }
    }
    fd_ = AboveStandard(fd);
    if (fd_ < 0) {
        error_ = errno;
        err = Errno(path_, error_);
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
        error_ = fd_ < 0 ? EBADF : errno;
        err = Errno(path_, error_);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

bool OutputFile::Place(std::string &err)
{
    error_ = 0;
    if (fd_ < 0) {
        error_ = EBADF;
        err = Errno(path_, error_);
        return false;
    }
    if (!in_place_) {
        // The name may have changed since Open: nothing but a regular file is replaced,
        // and not another user's where the kernel would not open it.
        struct stat st {};
        const bool exists = fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            error_ = EEXIST;
            err = path_ + ": is no longer a regular file; it is not replaced";
            return false;
        }
        if (exists) {
            if (err = EndRefused(path_, Join(dir_path_, name_), dir_, dir_path_, st, true); !err.empty()) {
                error_ = EACCES;
                return false;
            }
        }
        bool ok = false;
        int e = 0;
        if (unnamed_) {
            const std::string proc = ProcPath(fd_);
            // A new name is linked at once; an existing file is replaced by a rename.
            ok = !exists && linkat(AT_FDCWD, proc.c_str(), dir_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            e = errno;
            if (!ok && (exists || e == EEXIST)) {
                temp_ = NewTemp([this, &proc](const std::string &name) {
                    return linkat(AT_FDCWD, proc.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW);
                });
                ok = !temp_.empty() && renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0;
                e = errno;
            }
        } else {
            ok = renameat(dir_, temp_.c_str(), dir_, name_.c_str()) == 0;
            e = errno;
        }
        if (!temp_.empty()) {
            if (!ok)
                unlinkat(dir_, temp_.c_str(), 0);
            KeepOnAbort(Join(dir_path_, temp_));
            temp_.clear();
        }
        if (!ok) {
            error_ = e;
            err = Errno(path_, e);
            return false;
        }
    }
    const int fd = fd_;
    fd_ = -1;
    close(dir_);
    dir_ = -1;
    if (close(fd) != 0) {
        error_ = errno;
        err = Errno(path_, error_);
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
        unlinkat(dir_, temp_.c_str(), 0);
        KeepOnAbort(Join(dir_path_, temp_));
        temp_.clear();
    }
    if (dir_ >= 0)
        close(dir_);
    dir_ = -1;
}

} // namespace zkfront
