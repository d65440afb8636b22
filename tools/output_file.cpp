/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Output files that appear under their names only when they are complete. */
#include "output_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watchdog.h"

namespace zktools {

namespace {

// Writes an output to a temporary or nameless file and gives it its real name only in Place;
// special files such as devices are opened and written directly. Open resolves the path and
// prepares the descriptor, Stream lends a FILE for writing, Place publishes, and Undo or Forget
// then settles what happens to the replaced file. Discard drops whatever is unpublished. The
// members fd_, temp_ and old_ record what still needs cleaning up, with -1 or an empty string for
// nothing.
std::string Errno(const std::string &what, int e)
{
    return what + ": " + std::strerror(e);
}

enum class Kind { New, Regular, Special };

/* Where `path` leads (its own name, or the end of its links) and what is there;
 * the reason when it cannot be written. */
std::string Resolve(const std::string &path, std::string &target, Kind &kind)
{
    if (path.empty())
        return "an empty file name";
    if (path.back() == '/')
        return path + ": names a directory; name a file";
    target = path;
    struct stat st {};
    // lstat does not follow links, so a dangling link is seen as a link and not as a free name. A
    // missing directory also gives ENOENT here and comes to light when Open creates the file.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return Errno(path, errno);
        kind = Kind::New;
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        char *real = realpath(path.c_str(), nullptr);
        if (real == nullptr) {
            // Kept because readlink may overwrite errno before the reason is chosen.
            const int e = errno;
            char to[PATH_MAX];
            const ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
            if (e == ENOENT && n >= 0)
                return path + ": a symbolic link to nothing (" + std::string(to, static_cast<size_t>(n)) +
                    "); name the file itself";
            return Errno(path, e);
        }
        // From here on the link's end is the target, so the rename in Place replaces that file and
        // leaves the link itself alone.
        target = real;
        std::free(real);
        if (stat(target.c_str(), &st) != 0)
            return Errno(path, errno);
    }
    if (S_ISDIR(st.st_mode))
        return path + ": is a directory; name a file";
    kind = S_ISREG(st.st_mode) ? Kind::Regular : Kind::Special;
    return {};
}

// The directory for O_TMPFILE: "a.png" gives ".", "/a.png" gives "/", and "out/a.png" gives "out".
std::string DirOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* dir/.name.zkcam-PID: same directory, so the rename is atomic; hidden from globs. */
std::string TempName(const std::string &path)
{
    // For example, "out/a.png" in process 4711 gives "out/.a.png.zkcam-4711".
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return dir + "." + base + ".zkcam-" + std::to_string(getpid());
}

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

/* The errors by which open(O_TMPFILE) says that the kernel or the filesystem lacks it. */
bool NoTmpfile(int e)
{
    // EISDIR belongs here because O_TMPFILE contains the O_DIRECTORY bit: a kernel that does not
    // know the flag sees a directory opened for writing.
    return e == EOPNOTSUPP || e == EISDIR || e == EINVAL || e == ENOSYS;
}

/* Keeps the process's own files off descriptors 0 to 2. */
int AboveStandard(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    // Takes the lowest free descriptor from 3 up. errno is carried across the close because
    // callers report it when the duplication fails.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int e = errno;
    close(fd);
    errno = e;
    return moved;
}

} // namespace

// Runs the same path checks as Open but creates and opens nothing. in_place is false whenever a
// reason is returned.
std::string OutputFile::Check(const std::string &path, bool &in_place)
{
    std::string target;
    Kind kind = Kind::New;
    std::string why = Resolve(path, target, kind);
    in_place = kind == Kind::Special;
    return why;
}

bool OutputFile::Open(const std::string &path, std::string &err, bool unnamed)
{
    // A reused object first drops its earlier unplaced file, and any kept old copy with it.
    Discard();
    placed_ = false;
    path_ = path;
    Kind kind = Kind::New;
    if (err = Resolve(path, target_, kind); !err.empty())
        return false;
    in_place_ = kind == Kind::Special;
    unnamed_ = false;
    int fd = -1;
    if (in_place_) {
        // No O_CREAT or O_TRUNC, since the file is already there; O_NOCTTY keeps a terminal from
        // becoming the controlling one.
        fd = open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } else {
        if (unnamed) {
            fd = open(DirOf(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
            // linkat needs /proc to name the unnamed file.
            if (fd >= 0 && access(ProcPath(fd).c_str(), F_OK) != 0) {
                close(fd);
                fd = -1;
                errno = EOPNOTSUPP;
            }
            // Only a lack of O_TMPFILE support falls through to the named temporary file. Other
            // errors, such as a missing directory or no permission, are reported at once.
            if (fd < 0 && !NoTmpfile(errno)) {
                err = Errno(path_, errno);
                return false;
            }
            unnamed_ = fd >= 0;
        }
        if (fd < 0) {
            temp_ = TempName(target_);
            // Registered before the file is created, so it never exists unregistered. O_EXCL then
            // refuses a name already in use.
            RemoveOnAbort(temp_);
            fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                const int e = errno;
                // The file was not created here, so temp_ is cleared before a later Discard could
                // unlink someone else's.
                KeepOnAbort(temp_);
                temp_.clear();
                err = Errno(path_, e);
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
    // The stream gets a duplicate, so fclose on it leaves fd_ open for Place. The caller owns the
    // stream and must close or flush it before Place, or buffered data is not yet in the file.
    const int fd = fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (f == nullptr) {
        err = Errno(path_, fd_ < 0 ? EBADF : errno);
        if (fd >= 0)
            close(fd);
    }
    return f;
}

bool OutputFile::Place(std::string &err, bool keep_old)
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
        if (exists && keep_old) {
            // A second hard link keeps the old contents reachable after the rename takes over the
            // target name. A leftover of the same name is unlinked first because link does not
            // overwrite.
            old_ = TempName(target_) + ".old";
            unlink(old_.c_str());
            if (link(target_.c_str(), old_.c_str()) != 0) {
                err = Errno(path_, errno);
                old_.clear();
                return false;
            }
        }
        bool ok = false;
        int e = 0;
        if (unnamed_) {
            const std::string proc = ProcPath(fd_);
            // A new name is linked at once; an existing file is replaced by a rename.
            ok = !exists && linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            e = errno;
            // linkat cannot replace a name, so the nameless file is linked under a temporary one
            // and renamed over the target. EEXIST covers a target that appeared after the lstat
            // above.
            if (!ok && (exists || e == EEXIST)) {
                temp_ = TempName(target_);
                RemoveOnAbort(temp_);
                unlink(temp_.c_str());
                ok = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
                    std::rename(temp_.c_str(), target_.c_str()) == 0;
                e = errno;
            }
        } else {
            ok = std::rename(temp_.c_str(), target_.c_str()) == 0;
            e = errno;
        }
        // After a successful rename the temporary name is gone, so only its registration is
        // dropped; after a failure the file goes too.
        if (!temp_.empty()) {
            if (!ok)
                unlink(temp_.c_str());
            KeepOnAbort(temp_);
            temp_.clear();
        }
        if (!ok) {
            if (!old_.empty())
                unlink(old_.c_str());
            old_.clear();
            err = Errno(path_, e);
            return false;
        }
    }
    // Set before the close, so that Undo still works when close reports a late write error. fd_ is
    // cleared first so that the descriptor is not closed twice.
    placed_ = true;
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) {
        err = Errno(path_, errno);
        return false;
    }
    return true;
}

void OutputFile::Undo()
{
    if (!placed_ || in_place_)
        return;
    // With a kept copy, the rename puts the old file back in one step; without one, the placed
    // file is removed.
    if (!old_.empty())
        std::rename(old_.c_str(), target_.c_str());
    else
        unlink(target_.c_str());
    old_.clear();
    placed_ = false;
}

void OutputFile::Forget()
{
    // Gives up the kept copy, so call it only once Undo is no longer wanted.
    if (!old_.empty())
        unlink(old_.c_str());
    old_.clear();
}

void OutputFile::Discard()
{
    // A nameless file vanishes with its last descriptor, while a named one must be unlinked. A
    // file already placed stays, as Place has cleared both fd_ and temp_.
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    if (!temp_.empty()) {
        unlink(temp_.c_str());
        KeepOnAbort(temp_);
        temp_.clear();
    }
    Forget();
}

} // namespace zktools
