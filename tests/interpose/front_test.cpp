/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The interposer front as a layer sees it: the test installs a layer that claims
 * one path (and answers its opens with an eventfd it claims), then checks that
 * every entry point reaches the layer for it, and that other paths and
 * descriptors reach libc untouched.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zkinterpose/front.h"

namespace {

constexpr const char *kPath = "/zk-front-test/node";
int g_object = 42; // what the layer claims its descriptors with
int g_opens = 0, g_reads = 0, g_writes = 0, g_ioctls = 0, g_mmaps = 0, g_dups = 0, g_unmaps = 0;
std::multiset<int> g_forgotten;
const char *const kListing[] = {"zk-front-extra", "zk-front-twice", nullptr};

zki::Layer test_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *p) { return std::strcmp(p, kPath) == 0; };
    l.open = [](const char *, int, mode_t) {
        g_opens++;
        int fd = eventfd(0, EFD_CLOEXEC);
        zki::claim_fd(fd, &g_object);
        return fd;
    };
    l.stat = [](const char *, struct stat *st) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(81, 7);
        return 0;
    };
    l.access = [](const char *, int) { return 0; };
    l.listing = [](const char *dir) {
        std::string d = dir;
        return d == "/tmp/zk-front-dir" || d == "/zk-front-test/missing-dir" ? kListing : nullptr;
    };
    l.forget = [](void *obj, int fd) {
        EXPECT_EQ(obj, &g_object);
        g_forgotten.insert(fd);
    };
    l.dup = [](void *obj, int, int) {
        EXPECT_EQ(obj, &g_object);
        g_dups++;
    };
    l.read = [](void *, int, void *buf, size_t n) -> ssize_t {
        g_reads++;
        std::memset(buf, 'r', n);
        return static_cast<ssize_t>(n);
    };
    l.write = [](void *, int, const void *, size_t) -> ssize_t {
        g_writes++;
        return errno = EINVAL, -1;
    };
    l.ioctl = [](void *, int, unsigned long req, void *) {
        g_ioctls++;
        return static_cast<int>(req & 0xff);
    };
    l.mmap = [](void *, void *, size_t len, int, int, int, off_t) {
        g_mmaps++;
        return zki::libc().mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    };
    l.fstat = [](void *, int, struct stat *st) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(81, 7);
        return 0;
    };
    l.munmap = [](void *, size_t) { g_unmaps++; };
    return l;
}

class Front : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zki::install(test_layer()); }
    void SetUp() override
    {
        g_opens = g_reads = g_writes = g_ioctls = g_mmaps = g_dups = g_unmaps = 0;
        g_forgotten.clear();
    }
};

TEST_F(Front, EveryOpenEntryPointReachesTheLayerForItsPath)
{
    struct Case {
        const char *name;
        std::function<int(const char *)> open;
    } cases[] = {
        {"open", [](const char *p) { return open(p, O_RDWR); }},
        {"open64", [](const char *p) { return open64(p, O_RDWR); }},
        {"__open_2", [](const char *p) { return __open_2(p, O_RDWR); }},
        {"__open64_2", [](const char *p) { return __open64_2(p, O_RDWR); }},
        {"openat", [](const char *p) { return openat(AT_FDCWD, p, O_RDWR); }},
        {"openat64", [](const char *p) { return openat64(AT_FDCWD, p, O_RDWR); }},
        {"__openat_2", [](const char *p) { return __openat_2(AT_FDCWD, p, O_RDWR); }},
        {"__openat64_2", [](const char *p) { return __openat64_2(AT_FDCWD, p, O_RDWR); }},
        {"fopen",
         [](const char *p) {
             FILE *f = fopen(p, "r");
             int fd = f ? dup(fileno(f)) : -1;
             int n = f ? fileno(f) : -1;
             if (f) {
                 fclose(f); // its number is forgotten as close forgets one
                 EXPECT_EQ(zki::claimed(n), nullptr);
             }
             return fd;
         }},
    };
    for (const Case &c : cases) {
        int before = g_opens;
        int fd = c.open(kPath);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(g_opens, before + 1) << c.name;
        EXPECT_EQ(zki::claimed(fd), &g_object) << c.name;
        EXPECT_EQ(close(fd), 0) << c.name;
        EXPECT_EQ(zki::claimed(fd), nullptr) << c.name;
    }
}

TEST_F(Front, OtherPathsReachLibcWithTheirMode)
{
    char dir[] = "/tmp/zk-front-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/made";
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zki::claimed(fd), nullptr);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0640u & ~[] {
            mode_t m = umask(0);
            umask(m);
            return m;
        }());
    EXPECT_EQ(st.st_size, 3);
    close(fd);
    // O_TMPFILE carries a mode too.
    int t = openat(AT_FDCWD, dir, O_TMPFILE | O_RDWR, 0600);
    if (t >= 0) {
        ASSERT_EQ(fstat(t, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        close(t);
    }
    char buf[4] = {};
    int r = open(file.c_str(), O_RDONLY);
    EXPECT_EQ(__read_chk(r, buf, 3, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    close(r);
    EXPECT_EQ(g_opens + g_reads + g_writes, 0);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(Front, AClaimedDescriptorGoesToTheLayerAndFollowsItsDuplicates)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[8];
    EXPECT_EQ(read(fd, buf, sizeof buf), 8);
    EXPECT_EQ(buf[0], 'r');
    EXPECT_EQ(write(fd, buf, 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ioctl(fd, 0x1234), 0x34);
    void *m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(munmap(m, 4096), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 81u);
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(g_writes, 1);
    EXPECT_EQ(g_ioctls, 1);
    EXPECT_EQ(g_mmaps, 1);
    EXPECT_EQ(g_unmaps, 1);

    int d1 = dup(fd), d2 = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    ASSERT_GE(d1, 0);
    ASSERT_GE(d2, 100);
    EXPECT_EQ(g_dups, 2);
    EXPECT_EQ(ioctl(d2, 0x77), 0x77);
    // dup2 over a claimed number: the layer is told that number is gone, then it names the new object.
    int plain = eventfd(0, 0);
    EXPECT_EQ(dup2(plain, d1), d1);
    EXPECT_EQ(g_forgotten.count(d1), 1u);
    EXPECT_EQ(zki::claimed(d1), nullptr);
    uint64_t one = 1;
    EXPECT_EQ(write(d1, &one, sizeof one), 8); // the plain eventfd, through libc
    EXPECT_EQ(g_writes, 1);
    for (int x : {fd, d1, d2, plain})
        close(x);
    EXPECT_EQ(g_forgotten.count(fd), 1u);
    EXPECT_EQ(g_forgotten.count(d2), 1u);
    EXPECT_EQ(g_forgotten.size(), 3u);
}

// A layer that puts another kernel object under a number it claimed (the board
// does, when a message descriptor connects) goes to libc itself: the claim stays,
// the layer hears of no copy and of no number gone.
TEST_F(Front, ALayerRenumbersUnderItsClaimThroughLibc)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    int other = eventfd(5, EFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(zki::libc().dup3(other, fd, O_CLOEXEC), fd);
    EXPECT_EQ(zki::claimed(fd), &g_object);
    EXPECT_EQ(g_dups, 0);
    EXPECT_TRUE(g_forgotten.empty());
    uint64_t v = 0;
    EXPECT_EQ(zki::libc().read(fd, &v, sizeof v), 8);
    EXPECT_EQ(v, 5u) << "the number now holds the other object";
    EXPECT_EQ(ioctl(fd, 0x42), 0x42) << "and is still the layer's";
    close(other);
    close(fd);
    EXPECT_EQ(g_forgotten.count(fd), 1u);
    EXPECT_EQ(g_forgotten.size(), 1u);
}

TEST_F(Front, StatAndAccessOfAClaimedPath)
{
    struct stat st;
    struct stat64 st64;
    struct statx sx;
    for (auto f : std::initializer_list<std::function<int()>>{[&] { return stat(kPath, &st); },
                                                              [&] { return lstat(kPath, &st); },
                                                              [&] {
                                                                  int r = stat64(kPath, &st64);
                                                                  std::memcpy(&st, &st64, sizeof st);
                                                                  return r;
                                                              },
                                                              [&] { return fstatat(AT_FDCWD, kPath, &st, 0); }}) {
        std::memset(&st, 0, sizeof st);
        ASSERT_EQ(f(), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(minor(st.st_rdev), 7u);
    }
    ASSERT_EQ(statx(AT_FDCWD, kPath, 0, STATX_BASIC_STATS, &sx), 0);
    EXPECT_TRUE(S_ISCHR(sx.stx_mode));
    EXPECT_EQ(sx.stx_rdev_major, 81u);
    EXPECT_EQ(access(kPath, R_OK | W_OK), 0);
    EXPECT_EQ(faccessat(AT_FDCWD, kPath, F_OK, 0), 0);
    EXPECT_EQ(stat("/zk-front-test/other", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Front, ListingsCarryTheLayersNamesOnce)
{
    ASSERT_TRUE(mkdir("/tmp/zk-front-dir", 0700) == 0 || errno == EEXIST);
    int f = open("/tmp/zk-front-dir/zk-front-twice", O_CREAT | O_WRONLY, 0600);
    close(f);
    for (int round = 0; round < 2; round++) {
        DIR *d = opendir("/tmp/zk-front-dir/");
        ASSERT_NE(d, nullptr);
        std::multiset<std::string> names;
        while (dirent *e = readdir(d))
            names.insert(e->d_name);
        rewinddir(d);
        int again = 0;
        while (readdir(d))
            again++;
        closedir(d);
        EXPECT_EQ(names.count("zk-front-extra"), 1u);
        EXPECT_EQ(names.count("zk-front-twice"), 1u);
        EXPECT_EQ(again, static_cast<int>(names.size()));
    }
    unlink("/tmp/zk-front-dir/zk-front-twice");
    rmdir("/tmp/zk-front-dir");
    DIR *d = opendir("/tmp");
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d))
        EXPECT_STRNE(e->d_name, "zk-front-extra");
    closedir(d);
}

TEST_F(Front, AMissingDirectoryThatTheLayerListsHoldsItsNamesAlone)
{
    DIR *d = opendir("/zk-front-test/missing-dir");
    ASSERT_NE(d, nullptr);
    std::multiset<std::string> names;
    while (dirent *e = readdir(d))
        names.insert(e->d_name);
    closedir(d);
    EXPECT_EQ(names, (std::multiset<std::string>{"zk-front-extra", "zk-front-twice"}));
    dirent **list = nullptr;
    int n = scandir("/zk-front-test/missing-dir", &list, nullptr, alphasort);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[0]->d_name, "zk-front-extra");
    EXPECT_STREQ(list[1]->d_name, "zk-front-twice");
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
    EXPECT_EQ(opendir("/zk-front-test/other-dir"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Front, AClaimedPathHasNoExtendedAttributesAndIsNoLink)
{
    char buf[PATH_MAX];
    EXPECT_EQ(readlink(kPath, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_NE(realpath(kPath, buf), nullptr);
    EXPECT_STREQ(buf, kPath);
    char *r = realpath("/tmp/", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/tmp");
    free(r);
    char v[8];
    EXPECT_EQ(lgetxattr(kPath, "security.selinux", v, sizeof v), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(getxattr(kPath, "user.x", v, sizeof v), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(listxattr(kPath, v, sizeof v), 0);
    EXPECT_EQ(llistxattr(kPath, v, sizeof v), 0);
}

TEST_F(Front, AThreadsLinesForStdoutCanGoToStderr)
{
    char out[] = "/tmp/zk-front-outXXXXXX", err[] = "/tmp/zk-front-errXXXXXX";
    int o = mkstemp(out), e = mkstemp(err);
    ASSERT_GE(o, 0);
    ASSERT_GE(e, 0);
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(o, 1);
    dup2(e, 2);
    std::thread([] {
        zki::stdout_aside(true);
        printf("aside %d\n", 1);
        puts("aside puts");
        fflush(stderr);
    }).join();
    printf("program %d\n", 2);
    fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    auto text = [](int fd) {
        char buf[256] = {};
        EXPECT_GE(pread(fd, buf, sizeof buf - 1, 0), 0);
        return std::string(buf);
    };
    EXPECT_EQ(text(o), "program 2\n");
    EXPECT_EQ(text(e), "aside 1\naside puts\n");
    close(o);
    close(e);
    unlink(out);
    unlink(err);
}

/* ---- a wrapping layer: it sees its calls and the process's mappings, and passes them on ---- */

struct Copied {
    std::string call;
    int fd, cmd;
    long arg;
    int result, err;
};
std::vector<Copied> g_copied;
std::vector<std::string> g_maps; // "mapped", "unmapped", "remapped" with their ranges
std::vector<int> g_closed;
int g_kept = -1;

void note_range(const char *what, const void *a, size_t len)
{
    g_maps.push_back(std::string(what) + " " + std::to_string(reinterpret_cast<uintptr_t>(a)) + " " +
                     std::to_string(len));
}

zki::Layer wrapping_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *p) { return std::strcmp(p, kPath) == 0; };
    l.open = [](const char *, int, mode_t) {
        int fd = eventfd(0, EFD_CLOEXEC);
        zki::claim_fd(fd, &g_object);
        return fd;
    };
    l.forget = [](void *, int fd) { g_forgotten.insert(fd); };
    l.close = [](void *obj, int fd) {
        EXPECT_EQ(obj, &g_object);
        EXPECT_EQ(zki::claimed(fd), nullptr) << "the claim is gone before the layer closes";
        g_closed.push_back(fd);
        return zki::libc().close(fd);
    };
    l.keeps = [](int fd) { return fd == g_kept; };
    l.copied = [](void *obj, const char *call, int fd, int cmd, long arg, int result) {
        EXPECT_EQ(obj, &g_object);
        g_copied.push_back({call, fd, cmd, arg, result, result < 0 ? errno : 0});
    };
    l.mapped = [](void *, size_t len, int, int, int, off_t, void *result) {
        if (result != MAP_FAILED)
            note_range("mapped", result, len);
    };
    l.unmapped = [](void *a, size_t len) { note_range("unmapped", a, len); };
    l.remapped = [](void *, size_t, size_t new_len, void *result) { note_range("remapped", result, new_len); };
    return l;
}

class FrontWrapping : public ::testing::Test {
protected:
    void SetUp() override
    {
        zki::install(wrapping_layer());
        g_copied.clear();
        g_maps.clear();
        g_closed.clear();
        g_forgotten.clear();
        g_kept = -1;
    }
    void TearDown() override { zki::install(test_layer()); }
};

TEST_F(FrontWrapping, TheLayerClosesItsDescriptorsAndKeepsItsOwn)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(g_closed, std::vector<int>{fd});
    EXPECT_TRUE(g_forgotten.empty()) << "a layer that closes is not told again";
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the layer's close reached libc";

    g_kept = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(g_kept, 0);
    errno = 0;
    EXPECT_EQ(close(g_kept), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_GE(fcntl(g_kept, F_GETFD), 0) << "a descriptor the layer keeps stays open";
    int kept = g_kept;
    g_kept = -1;
    EXPECT_EQ(close(kept), 0);
}

TEST_F(FrontWrapping, EveryCopyOfAClaimedDescriptorIsShownFailedOnesToo)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    int a = dup(fd);
    int b = fcntl(fd, F_DUPFD_CLOEXEC, 70);
    int c = dup3(fd, 80, O_CLOEXEC);
    EXPECT_EQ(dup2(fd, -1), -1);
    int plain = eventfd(0, 0);
    int d = dup(plain); // not the layer's: not shown
    ASSERT_EQ(g_copied.size(), 4u);
    struct Want {
        const char *call;
        int cmd;
        long arg;
        int result, err;
    } want[] = {{"dup", 0, 0, a, 0},
                {"fcntl", F_DUPFD_CLOEXEC, 70, b, 0},
                {"dup3", 0, O_CLOEXEC, 80, 0},
                {"dup2", 0, 0, -1, EBADF}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(g_copied[i].call, want[i].call) << i;
        EXPECT_EQ(g_copied[i].fd, fd) << i;
        EXPECT_EQ(g_copied[i].cmd, want[i].cmd) << i;
        EXPECT_EQ(g_copied[i].arg, want[i].arg) << i;
        EXPECT_EQ(g_copied[i].result, want[i].result) << i;
        EXPECT_EQ(g_copied[i].err, want[i].err) << i;
    }
    EXPECT_EQ(c, 80);
    for (int x : {a, b, c})
        EXPECT_EQ(zki::claimed(x), &g_object) << x;
    for (int x : {fd, a, b, c, plain, d})
        close(x);
}

TEST_F(FrontWrapping, TheLayerSeesTheProcesssMappingsAfterTheFact)
{
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    void *grown = mremap(m, page, 4 * page, MREMAP_MAYMOVE);
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_EQ(munmap(static_cast<char *>(grown) + 1, page), -1) << "an unaligned unmap fails and is not shown";
    EXPECT_EQ(munmap(grown, 4 * page), 0);
    auto at = [](const void *a, size_t len) {
        return std::to_string(reinterpret_cast<uintptr_t>(a)) + " " + std::to_string(len);
    };
    EXPECT_EQ(g_maps,
              (std::vector<std::string>{"mapped " + at(m, page), "remapped " + at(grown, 4 * page),
                                        "unmapped " + at(grown, 4 * page)}));
}

} // namespace
