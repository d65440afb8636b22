/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * libzkv4l2.so's front: which paths are the layer's (/dev/videoN for each camera
 * of the library's table, N from ZKV4L2_FIRST, default 0), and the interposer
 * hooks, each one line into the cameras. Every other path and descriptor goes
 * to libc (or the next preloaded layer) untouched.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "file.h"
#include "proxy.h"
#include "sample_pciv_host.h"
#include <zkfront/camera_rules.h>
#include "zkinterpose/front.h"
#include "zklaunch/env.h"

namespace zkv4l2 {
namespace {

struct Node {
    int camera;
    int number;
    std::string path;
};

struct Nodes {
    std::vector<Node> list;
    std::vector<std::string> names;
    std::vector<const char *> listing; // null-terminated: /dev and /sys/class/video4linux
};

// What a /sys/class/video4linux/videoN directory holds.
const char *const kSysFiles[] = {"dev", "index", "name", "uevent", nullptr};
constexpr const char *kSysClass = "/sys/class/video4linux";

// The cameras, asked once: QueryCameraIds answers from the host alone.
const Nodes &nodes()
{
    static const Nodes *n = [] {
        auto *ns = new Nodes;
        int first = 0;
        if (const char *v = std::getenv(zklaunch::env::kV4l2First); v && *v)
            first = std::clamp(std::atoi(v), 0, 255);
        int32_t ids[SAMPLE_PCIV_MAX_CAMERA] = {}, count = 0;
        if (QueryCameraIds(ids, &count) == 1)
            for (int32_t i = 0; i < count && i < SAMPLE_PCIV_MAX_CAMERA; i++)
                if (zk_camera_exists(ids[i])) {
                    int no = first + static_cast<int>(ns->list.size());
                    ns->list.push_back({ids[i], no, "/dev/video" + std::to_string(no)});
                    ns->names.push_back("video" + std::to_string(no));
                }
        for (const std::string &s : ns->names)
            ns->listing.push_back(s.c_str());
        ns->listing.push_back(nullptr);
        return ns;
    }();
    return *n;
}

const Node *node_of(const char *path)
{
    if (std::strncmp(path, "/dev/video", 10) != 0)
        return nullptr;
    for (const Node &n : nodes().list)
        if (n.path == path)
            return &n;
    return nullptr;
}

// A path below a node ("/dev/video0/", "/dev/video0/x"): a device is no directory,
// so the kernel's answer is ENOTDIR.
bool below_node(const char *path)
{
    if (std::strncmp(path, "/dev/video", 10) != 0)
        return false;
    for (const Node &n : nodes().list)
        if (std::strncmp(path, n.path.c_str(), n.path.size()) == 0 && path[n.path.size()] == '/')
            return true;
    return false;
}

// The sysfs files by which programs tell what a device node is (v4l2-ctl and
// v4l2-compliance read the uevent of /sys/dev/char/MAJOR:MINOR): their contents.
bool sys_file(const char *path, std::string *text)
{
    if (std::strncmp(path, "/sys/", 5) != 0)
        return false;
    for (const Node &n : nodes().list) {
        std::string no = std::to_string(n.number), name = "video" + no, major = std::to_string(kVideoMajor);
        std::string uevent = "MAJOR=" + major + "\nMINOR=" + no + "\nDEVNAME=" + name + "\n";
        const std::pair<std::string, std::string> files[] = {
            {"/sys/dev/char/" + major + ":" + no + "/uevent", uevent},
            {"/sys/class/video4linux/" + name + "/uevent", uevent},
            {"/sys/class/video4linux/" + name + "/dev", major + ":" + no + "\n"},
            {"/sys/class/video4linux/" + name + "/index", "0\n"},
            {"/sys/class/video4linux/" + name + "/name", card_name(n.camera) + "\n"},
        };
        for (const auto &[p, t] : files)
            if (p == path) {
                if (text)
                    *text = t;
                return true;
            }
    }
    return false;
}

// /sys/class/video4linux itself, when the host has no such directory of its own.
bool sys_class_missing()
{
    static const bool missing = [] {
        struct stat st;
        return ZKI_NEXT(stat)(kSysClass, &st) != 0;
    }();
    return missing;
}

// /sys/class/video4linux/videoN, the directory of a node's sysfs files; nullptr
// for another path and for /sys/class/video4linux itself (the class marker).
const Node *sys_dir(const char *path, bool *is_class = nullptr)
{
    if (std::strncmp(path, kSysClass, std::strlen(kSysClass)) != 0)
        return nullptr;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (is_class)
        *is_class = p == kSysClass && sys_class_missing();
    for (const Node &n : nodes().list)
        if (p == std::string(kSysClass) + "/video" + std::to_string(n.number))
            return &n;
    return nullptr;
}

bool claims_path(const char *path)
{
    bool is_class = false;
    return node_of(path) != nullptr || below_node(path) || sys_file(path, nullptr) ||
        sys_dir(path, &is_class) != nullptr || is_class;
}

// A sysfs file opens as a read-only file of its contents.
int open_sys_file(const char *path, int flags)
{
    std::string text;
    sys_file(path, &text);
    if ((flags & O_ACCMODE) != O_RDONLY)
        return errno = EACCES, -1;
    int fd = memfd_create("zkv4l2-sysfs", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    if (zki::libc().write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        zki::libc().close(fd);
        return errno = EIO, -1;
    }
    return fd;
}

int open_hook(const char *path, int flags, mode_t)
{
    if (below_node(path))
        return errno = ENOTDIR, -1;
    const Node *n = node_of(path);
    bool is_class = false;
    if (!n && (sys_dir(path, &is_class) || is_class))
        return errno = EISDIR, -1;
    if (!n)
        return open_sys_file(path, flags);
    if (flags & (O_CREAT | O_DIRECTORY))
        return errno = (flags & O_DIRECTORY) ? ENOTDIR : EEXIST, -1;
    Open *o = nullptr;
    int fd = open_device(device(n->camera, n->number), flags, &o);
    if (fd < 0)
        return -1;
    if (!zki::claim_fd(fd, o)) {
        zki::libc().close(fd);
        open_forget(o);
        return errno = EMFILE, -1;
    }
    return fd;
}

int stat_hook(const char *path, struct stat *st)
{
    if (below_node(path))
        return errno = ENOTDIR, -1;
    const Node *n = node_of(path);
    if (n) {
        device_stat(device(n->camera, n->number), st);
        return 0;
    }
    std::memset(st, 0, sizeof *st);
    bool is_class = false;
    if (sys_dir(path, &is_class) || is_class) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size = 4096; // as sysfs reports its attributes
    st->st_blksize = 4096;
    return 0;
}

int access_hook(const char *path, int mode)
{
    if (below_node(path))
        return errno = ENOTDIR, -1;
    return (mode & X_OK) ? (errno = EACCES, -1) : 0;
}

const char *const *listing_hook(const char *dir)
{
    static const char *const kClass[] = {"video4linux", nullptr};
    if (std::strcmp(dir, "/dev") == 0 || std::strcmp(dir, kSysClass) == 0)
        return nodes().listing.data();
    if (std::strcmp(dir, "/sys/class") == 0 && sys_class_missing())
        return kClass;
    return sys_dir(dir) ? kSysFiles : nullptr;
}

void forget_hook(void *obj, int)
{
    open_forget(static_cast<Open *>(obj));
}
void dup_hook(void *obj, int, int)
{
    open_dup(static_cast<Open *>(obj));
}
ssize_t read_hook(void *obj, int fd, void *buf, size_t n)
{
    return open_read(static_cast<Open *>(obj), fd, buf, n);
}
ssize_t write_hook(void *, int, const void *, size_t)
{
    return errno = EINVAL, -1;
} // a capture device
int ioctl_hook(void *obj, int fd, unsigned long req, void *arg)
{
    return open_ioctl(static_cast<Open *>(obj), fd, req, arg);
}
void *mmap_hook(void *obj, void *addr, size_t len, int prot, int flags, int, off_t off)
{
    return open_mmap(static_cast<Open *>(obj), addr, len, prot, flags, off);
}
int fstat_hook(void *obj, int, struct stat *st)
{
    open_stat(static_cast<Open *>(obj), st);
    return 0;
}
void munmap_hook(void *addr, size_t len)
{
    unmapped(addr, len);
}
bool keeps_hook(int fd)
{
    return own_fd(fd);
}

[[maybe_unused]] const bool g_installed = [] {
    zki::Layer l;
    l.claims_path = claims_path;
    l.open = open_hook;
    l.stat = stat_hook;
    l.access = access_hook;
    l.listing = listing_hook;
    l.forget = forget_hook;
    l.dup = dup_hook;
    l.read = read_hook;
    l.write = write_hook;
    l.ioctl = ioctl_hook;
    l.mmap = mmap_hook;
    l.fstat = fstat_hook;
    l.munmap = munmap_hook;
    l.keeps = keeps_hook;
    zki::install(l);
    return true;
}();

} // namespace
} // namespace zkv4l2
