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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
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

// Installs recording layers in the interposer front and calls libc's entry points as a program
// would. test_layer answers for two paths with eventfds claimed under g_object and counts what
// reaches it, while wrapping_layer hands closes on to libc and records closes, copies and
// mappings. The callbacks report through globals of this file, which the fixtures reset before a
// test. The routes by which a descriptor can end run in a forked child through in_child, so that
// the test program keeps its own descriptors.
constexpr const char *kPath = "/zk-front-test/node";
// A claimed path in a directory that is there, for the spellings that go through it.
constexpr const char *kDevPath = "/dev/zk-front-node";
std::string g_last_path; // the path the layer's last open, stat or access was given
// The tests compare the address of this object, not its value.
int g_object = 42;       // what the layer claims its descriptors with
int g_opens = 0, g_reads = 0, g_writes = 0, g_ioctls = 0, g_mmaps = 0, g_dups = 0, g_unmaps = 0;
// A multiset keeps repeats: a number reported gone twice counts 2, where a set would hide the
// second report.
std::multiset<int> g_forgotten;
const char *const kListing[] = {"zk-front-extra", "zk-front-twice", nullptr};

// The answers are chosen to be told apart from libc's: reads fill the buffer with 'r', writes fail
// with EINVAL, an ioctl returns the low byte of its request, and stat describes character device
// 81:7.
zki::Layer test_layer()
{
    zki::Layer l;
    l.claims_path = [](const char *p) { return std::strcmp(p, kPath) == 0 || std::strcmp(p, kDevPath) == 0; };
    l.open = [](const char *p, int, mode_t) {
        g_last_path = p;
        g_opens++;
        // A real eventfd occupies a real number in the kernel's table, so dup, dup2, fcntl and
        // close have something to work on. The claim is made before the number is returned to the
        // caller.
        int fd = eventfd(0, EFD_CLOEXEC);
        zki::claim_fd(fd, &g_object);
        return fd;
    };
    l.stat = [](const char *p, struct stat *st) {
        g_last_path = p;
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(81, 7);
        return 0;
    };
    l.access = [](const char *p, int) {
        g_last_path = p;
        return 0;
    };
    // Names are compared without a trailing slash. The listing test opens "/tmp/zk-front-dir/", so
    // it also checks that the front passes the directory's name on without the slash.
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
        // The comma expression sets errno and then yields -1, which is how a failed write reports
        // to its caller.
        return errno = EINVAL, -1;
    };
    l.ioctl = [](void *, int, unsigned long req, void *) {
        g_ioctls++;
        // For request 0x1234 this gives 0x34, so the caller can check that the request number
        // arrived.
        return static_cast<int>(req & 0xff);
    };
    l.mmap = [](void *, void *, size_t len, int, int, int, off_t) {
        g_mmaps++;
        // An eventfd cannot be mapped, so the layer hands out anonymous memory of the asked length
        // instead. It calls libc's mmap directly rather than going through the front again.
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
    // The layer is installed once for the suite and SetUp resets just the records. A fixture that
    // installs another layer has to put this one back, as FrontWrapping does in its TearDown.
    static void SetUpTestSuite() { zki::install(test_layer()); }
    void SetUp() override
    {
        g_opens = g_reads = g_writes = g_ioctls = g_mmaps = g_dups = g_unmaps = 0;
        g_forgotten.clear();
        g_last_path.clear();
    }
};

// Every case has to raise g_opens by exactly one, return a number claimed with g_object, and lose
// that claim on close. The double-underscore names are the variants that fortified builds call in
// place of open and openat.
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
        {"creat", [](const char *p) { return creat(p, 0600); }},
        {"fopen",
         [](const char *p) {
             FILE *f = fopen(p, "r");
             // The loop below needs a descriptor that outlives the stream, so the number is
             // duplicated before fclose. The duplicate has to carry the claim as well.
             int fd = f ? dup(fileno(f)) : -1;
             // Taken while the stream is still open, because fileno may not be used on a closed
             // one.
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
    // The mode is an optional argument that counts only with O_CREAT or O_TMPFILE. A front that
    // dropped it would create the file with wrong permission bits, which the fstat below would
    // show.
    int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(zki::claimed(fd), nullptr);
    EXPECT_EQ(write(fd, "abc", 3), 3);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The umask can be read only by setting it, so the lambda sets 0, puts the old mask back and
    // returns it. With a mask of 077 the expected mode is 0640 & ~077 = 0600; with 022 it stays
    // 0640.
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
    // Some file systems do not support O_TMPFILE, so a failed open skips this check instead of
    // failing the test.
    if (t >= 0) {
        ASSERT_EQ(fstat(t, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        close(t);
    }
    char buf[4] = {};
    int r = open(file.c_str(), O_RDONLY);
    // The last argument is the size of the buffer, which the fortified read checks against the
    // count: 3 bytes fit into 4. The fourth byte stays zero and ends the string for the comparison
    // below.
    EXPECT_EQ(__read_chk(r, buf, 3, sizeof buf), 3);
    EXPECT_STREQ(buf, "abc");
    close(r);
    // The counters only go up from 0, so a sum of 0 means that none of the three calls reached the
    // layer.
    EXPECT_EQ(g_opens + g_reads + g_writes, 0);
    unlink(file.c_str());
    rmdir(dir);
}

TEST_F(Front, AClaimedDescriptorGoesToTheLayerAndFollowsItsDuplicates)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    char buf[8];
    // An eventfd with a count of 0 would block here, so getting 8 bytes back already shows that
    // the layer answered. The 'r' confirms it.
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

    // F_DUPFD_CLOEXEC takes the lowest free number that is at least 100, hence the check of d2
    // against 100. Both copies have to be announced to the layer, which makes g_dups 2.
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
    // The counter still stands at 1 from the write to fd above, so the write to d1 did not reach
    // the layer.
    EXPECT_EQ(g_writes, 1);
    for (int x : {fd, d1, d2, plain})
        close(x);
    EXPECT_EQ(g_forgotten.count(fd), 1u);
    EXPECT_EQ(g_forgotten.count(d2), 1u);
    // The three are d1, reported when dup2 replaced it, and fd and d2, reported by their closes.
    // Closing d1 and plain adds nothing, since neither was claimed by then.
    EXPECT_EQ(g_forgotten.size(), 3u);
}

// A layer that puts another kernel object under a number it claimed (the board
// does, when a message descriptor connects) goes to libc itself: the claim stays,
// the layer hears of no copy and of no number gone.
TEST_F(Front, ALayerRenumbersUnderItsClaimThroughLibc)
{
    int fd = open(kPath, O_RDWR);
    ASSERT_GE(fd, 0);
    // The start count of 5 is the mark by which this object is recognised below.
    int other = eventfd(5, EFD_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(zki::libc().dup3(other, fd, O_CLOEXEC), fd);
    EXPECT_EQ(zki::claimed(fd), &g_object);
    EXPECT_EQ(g_dups, 0);
    EXPECT_TRUE(g_forgotten.empty());
    uint64_t v = 0;
    // The layer's read would fill the value with 'r' bytes. libc's own read goes to the kernel
    // object, and an eventfd returns its count as 8 bytes.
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
                                                                  // The copy lets the shared checks below look at st
                                                                  // alone. It relies on both structures having the
                                                                  // same layout.
                                                                  std::memcpy(&st, &st64, sizeof st);
                                                                  return r;
                                                              },
                                                              [&] { return fstatat(AT_FDCWD, kPath, &st, 0); }}) {
        // Cleared each time, so that a call which returns 0 without filling the structure fails
        // the S_ISCHR check instead of passing on the previous result.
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
    // A neighbour in the same made-up directory is not claimed, so the file system answers, and it
    // has no such directory.
    EXPECT_EQ(stat("/zk-front-test/other", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Front, ListingsCarryTheLayersNamesOnce)
{
    // A directory left behind by an earlier run is accepted.
    ASSERT_TRUE(mkdir("/tmp/zk-front-dir", 0700) == 0 || errno == EEXIST);
    // This name is also in the layer's listing. The front has to merge the two, so that a program
    // sees the name once and not twice.
    int f = open("/tmp/zk-front-dir/zk-front-twice", O_CREAT | O_WRONLY, 0600);
    close(f);
    // The second round opens the directory afresh, so names remembered from the first stream and
    // wrongly carried over would show up as a wrong count.
    for (int round = 0; round < 2; round++) {
        DIR *d = opendir("/tmp/zk-front-dir/");
        ASSERT_NE(d, nullptr);
        std::multiset<std::string> names;
        while (dirent *e = readdir(d))
            names.insert(e->d_name);
        // After a rewind the added names have to come again along with the real ones, so the
        // second pass must count as many entries as the first.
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
    // The layer's listing returns null for /tmp, so its extra name must not leak into this
    // directory.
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
    // The comparison is exact, so even "." and ".." would fail it: there is no real directory
    // behind this listing.
    EXPECT_EQ(names, (std::multiset<std::string>{"zk-front-extra", "zk-front-twice"}));
    dirent **list = nullptr;
    // scandir is a separate entry point and has to give the same two names. alphasort fixes their
    // order, so they can be checked by index.
    int n = scandir("/zk-front-test/missing-dir", &list, nullptr, alphasort);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[0]->d_name, "zk-front-extra");
    EXPECT_STREQ(list[1]->d_name, "zk-front-twice");
    // scandir allocates the entries one by one and the array apart from them, so both have to be
    // freed.
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
    EXPECT_EQ(opendir("/zk-front-test/other-dir"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Front, AClaimedPathHasNoExtendedAttributesAndIsNoLink)
{
    char buf[PATH_MAX];
    // EINVAL is what the kernel gives for a path that exists but is no link, whereas ENOENT would
    // say that the node is missing.
    EXPECT_EQ(readlink(kPath, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_NE(realpath(kPath, buf), nullptr);
    EXPECT_STREQ(buf, kPath);
    // An unclaimed path must still get the usual treatment: the trailing slash goes, and with a
    // null buffer the result is allocated for the caller to free.
    char *r = realpath("/tmp/", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "/tmp");
    free(r);
    char v[8];
    // Asking for one attribute fails with ENODATA, while listing them succeeds with length 0. Both
    // say that the node exists and has no attributes.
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
    // Text still buffered from before would otherwise be flushed into the temporary files and
    // spoil the exact comparison below.
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    dup2(o, 1);
    dup2(e, 2);
    // The setting is made in a thread of its own and the main thread prints afterwards. If it
    // applied to the whole process, "program 2" would be missing from the standard output file.
    std::thread([] {
        zki::stdout_aside(true);
        printf("aside %d\n", 1);
        puts("aside puts");
        fflush(stderr);
    }).join();
    printf("program %d\n", 2);
    fflush(stdout);
    // The real descriptors come back before the checks, so that a failure message reaches the
    // test's own output and not the temporary file.
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    auto text = [](int fd) {
        char buf[256] = {};
        // Reads from offset 0 whatever the file position is. The duplicates share that position,
        // which the writes have moved to the end. One byte is held back so that the text stays
        // terminated.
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

/* ---- a claim lives exactly as long as its descriptor ---- */

/* A regular file of the program's own: what a number reads once its claim is gone. */
class FrontEnds : public Front {
protected:
    void SetUp() override
    {
        Front::SetUp();
        // mkstemp writes the final name into file_ itself. That works for every test because each
        // one gets a new fixture object with the pattern intact.
        int fd = mkstemp(file_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "plain file\n", 11), 11);
        close(fd);
    }
    void TearDown() override { unlink(file_); }
    // What the number reads: the file's first bytes, or the layer's 'r's.
    static std::string first_bytes(int fd)
    {
        char buf[5] = {};
        // Four bytes are enough to tell the two apart: "plai" comes from the file and "rrrr" from
        // the layer.
        return read(fd, buf, 4) == 4 ? std::string(buf) : "(no read)";
    }
    char file_[32] = "/tmp/zk-front-fileXXXXXX";
};

/* Runs `body` in a forked child (whose routes may close every descriptor): the
 * failures it prints, "" when there are none. */
std::string in_child(const std::function<std::string()> &body)
{
    int out[2];
    if (pipe(out) != 0)
        return "no pipe";
    // Flushes every output stream, so that the child does not start with a copy of text the parent
    // has yet to print.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        std::string why = body();
        // The raw system call keeps the front, which is what is being tested, out of the
        // reporting.
        ssize_t w = ::syscall(SYS_write, out[1], why.data(), why.size());
        (void)w;
        _exit(0);
    }
    // The parent's copy of the write end has to go, or the read loop below would wait for an end
    // of file that cannot come.
    close(out[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    // A child that dies before it writes would otherwise look like one with no failures. The
    // number shown is the raw wait status, so an exit code of 1 appears as 256.
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        why += " (the child ended with " + std::to_string(st) + ")";
    return why;
}

// A route claims a number in its own child, ends it in one way and then opens a plain file. The
// claim has to be gone, the layer has to have been told exactly once, and the file has to read as
// a file.
TEST_F(FrontEnds, EveryWayADescriptorEndsEndsItsClaim)
{
    const char *file = file_;
    struct Route {
        const char *name;
        std::function<void(int fd)> end;
        bool number_freed; // the number is free afterwards, and the next open takes it
    } routes[] = {
        {"close", [](int fd) { close(fd); }, true},
        {"close_range of it", [](int fd) { close_range(fd, fd, 0); }, true},
        {"close_range from 3", [](int) { close_range(3, ~0U, 0); }, true},
        {"close_range unsharing", [](int fd) { close_range(fd, ~0U, CLOSE_RANGE_UNSHARE); }, true},
        {"closefrom 3", [](int) { closefrom(3); }, true},
        {"closefrom of it", [](int fd) { closefrom(fd); }, true},
        {"dup2 over it", [](int fd) { dup2(eventfd(0, EFD_CLOEXEC), fd); }, false},
        {"dup3 over it", [](int fd) { dup3(eventfd(0, EFD_CLOEXEC), fd, O_CLOEXEC); }, false},
        {"fclose of its stream", [](int fd) { fclose(fdopen(fd, "r")); }, true},
        {"freopen of its stream on a file", [file](int fd) { (void)!freopen(file, "r", fdopen(fd, "r")); }, false},
        // Unseen by the front: the number opened on a file next is the file's all the same.
        {"a close the front does not see", [](int fd) { ::syscall(SYS_close, fd); }, true},
    };
    for (const Route &r : routes) {
        std::string why = in_child([&] {
            int fd = open(kPath, O_RDWR);
            if (fd < 0 || zki::claimed(fd) != &g_object)
                return std::string("the open is not the layer's");
            // The child inherits what the parent has recorded, so the count is taken as a starting
            // point and only the difference is judged.
            std::size_t told = g_forgotten.size();
            r.end(fd);
            // The file is opened before the checks, so that in the raw close route the number can
            // already be in use again when its claim is asked for.
            int f = open(file, O_RDONLY);
            std::string w;
            if (zki::claimed(fd))
                w += " the number is still claimed;";
            if (g_forgotten.size() != told + 1)
                w += " the layer was told " + std::to_string(g_forgotten.size() - told) + " times;";
            if (r.number_freed && f != fd)
                w += " the file got " + std::to_string(f) + ", not " + std::to_string(fd) + ";";
            if (zki::claimed(f))
                w += " the file's number is claimed;";
            // A claim left behind on the number would send this read to the layer and give "rrrr".
            if (std::string b = first_bytes(f); b != "plai")
                w += " the file reads '" + b + "';";
            return w;
        });
        EXPECT_EQ(why, "") << r.name;
    }
}

TEST_F(FrontEnds, MarkedCloseOnExecTheClaimStaysUntilTheExec)
{
    std::string why = in_child([] {
        int fd = open(kPath, O_RDWR);
        // With this flag the range is only marked and nothing is closed. The descriptor works on
        // until an exec, so its claim has to last as long.
        close_range(fd, fd, CLOSE_RANGE_CLOEXEC);
        std::string w;
        if (zki::claimed(fd) != &g_object)
            w += " the claim went before the exec;";
        if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC))
            w += " not marked close-on-exec;";
        return w;
    });
    EXPECT_EQ(why, "");
}

// A vfork child has the parent's memory and a descriptor table of its own: what it
// opens, closes or copies before it execs or ends is none of the parent's claims.
TEST_F(FrontEnds, AVforkChildLeavesTheParentsClaimsAsTheyWere)
{
    int held = open(kPath, O_RDWR);
    ASSERT_GE(held, 0);
    struct Child {
        const char *name;
        void (*run)(int held);
    } children[] = {
        {"opens and ends",
         [](int) {
             open(kPath, O_RDWR);
             _exit(0);
         }},
        {"opens close-on-exec and execs",
         [](int) {
             open(kPath, O_RDWR | O_CLOEXEC);
             execl("/bin/true", "true", static_cast<char *>(nullptr));
             _exit(127);
         }},
        {"closes and copies over the parent's and ends",
         [](int h) {
             int e = eventfd(0, 0);
             // The number after the held one is replaced in the child's table alone. The front
             // must not note this in the memory that it shares with the parent.
             dup2(e, h + 1);
             close(h);
             _exit(0);
         }},
    };
    for (const Child &c : children) {
        int opens = g_opens;
        std::size_t told = g_forgotten.size();
        // The parent is suspended until the child ends or execs, and both use the same memory.
        // Anything the child changes in g_opens, g_forgotten or the front's claims is therefore
        // visible to the checks that follow.
        pid_t pid = vfork();
        if (pid == 0)
            c.run(held);
        ASSERT_GT(pid, 0) << c.name;
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid) << c.name;
        EXPECT_EQ(g_opens, opens) << c.name << ": the child's open reached the layer";
        EXPECT_EQ(g_forgotten.size(), told) << c.name << ": the layer was told of the child's descriptors";
        EXPECT_EQ(zki::claimed(held), &g_object) << c.name << ": the parent's claim went";
        EXPECT_EQ(first_bytes(held), "rrrr") << c.name << ": the parent's claimed number";
        // The child's open took the lowest free number of its own table, which is the same number
        // in the parent's. A claim left over from the child would therefore be met here.
        int f = open(file_, O_RDONLY);
        EXPECT_EQ(zki::claimed(f), nullptr) << c.name << ": the number after it is claimed";
        EXPECT_EQ(first_bytes(f), "plai") << c.name;
        close(f);
    }
    close(held);
}

/* ---- paths as the kernel looks them up ---- */

TEST_F(Front, EverySpellingOfAClaimedPathReachesTheLayerByItsName)
{
    // The working directory is held as a descriptor, so the fchdir at the end can return to it
    // without its name.
    int saved = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(saved, 0);
    // Each pair names the same node once the kernel has walked it. In /dev, "../dev/zk-front-node"
    // goes up to the root and down again to /dev/zk-front-node.
    struct Spelling {
        const char *cwd, *path;
    } spellings[] = {
        {"/", "/dev//zk-front-node"},        {"/", "//dev/zk-front-node"},       {"/", "/dev/./zk-front-node"},
        {"/", "/./dev/zk-front-node"},       {"/", "/dev/../dev/zk-front-node"}, {"/", "dev/zk-front-node"},
        {"/dev", "zk-front-node"},           {"/dev", "./zk-front-node"},        {"/dev", "../dev/zk-front-node"},
        {"/dev", "..//dev/./zk-front-node"},
    };
    // One check below serves every call: it must succeed, and g_last_path must hold the plain name
    // and not the spelling used. In most cases close(open(...)) == 0 covers both steps, since
    // close(-1) fails.
    struct Call {
        const char *name;
        std::function<bool(const char *)> reaches; // true when the call succeeded as the layer's
    } calls[] = {
        {"open", [](const char *p) { return close(open(p, O_RDWR)) == 0; }},
        {"openat", [](const char *p) { return close(openat(AT_FDCWD, p, O_RDWR)) == 0; }},
        {"__open_2", [](const char *p) { return close(__open_2(p, O_RDWR)) == 0; }},
        {"fopen",
         [](const char *p) {
             FILE *f = fopen(p, "r");
             return f && fclose(f) == 0;
         }},
        {"freopen",
         [](const char *p) {
             // freopen needs an open stream to replace, and /dev/null supplies one that the layer
             // does not claim.
             FILE *f = freopen(p, "r", fopen("/dev/null", "r"));
             bool ok = f && zki::claimed(fileno(f)) == &g_object;
             if (f)
                 fclose(f);
             return ok;
         }},
        {"stat",
         [](const char *p) {
             struct stat st;
             return stat(p, &st) == 0 && S_ISCHR(st.st_mode);
         }},
        {"lstat",
         [](const char *p) {
             struct stat st;
             return lstat(p, &st) == 0 && S_ISCHR(st.st_mode);
         }},
        {"fstatat",
         [](const char *p) {
             struct stat st;
             return fstatat(AT_FDCWD, p, &st, 0) == 0 && S_ISCHR(st.st_mode);
         }},
        {"statx",
         [](const char *p) {
             struct statx sx;
             return statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &sx) == 0 && S_ISCHR(sx.stx_mode);
         }},
        {"access", [](const char *p) { return access(p, R_OK) == 0; }},
        {"faccessat", [](const char *p) { return faccessat(AT_FDCWD, p, R_OK, 0) == 0; }},
        {"euidaccess", [](const char *p) { return euidaccess(p, R_OK) == 0; }},
        {"eaccess", [](const char *p) { return eaccess(p, R_OK) == 0; }},
        {"realpath",
         [](const char *p) {
             char buf[PATH_MAX];
             g_last_path = kDevPath; // realpath asks the layer nothing: its answer is the name
             return realpath(p, buf) && std::strcmp(buf, kDevPath) == 0;
         }},
        {"readlink",
         [](const char *p) {
             char buf[64];
             // Set by hand as for realpath, because readlink leaves no path with the layer and the
             // shared check below compares one.
             g_last_path = kDevPath;
             return readlink(p, buf, sizeof buf) == -1 && errno == EINVAL; // no link, as a device
         }},
    };
    for (const Spelling &sp : spellings)
        for (const Call &c : calls) {
            // The working directory is set again before every call, because the relative spellings
            // depend on it.
            ASSERT_EQ(chdir(sp.cwd), 0);
            // Cleared so that the name left by the previous call cannot satisfy the check.
            g_last_path.clear();
            EXPECT_TRUE(c.reaches(sp.path)) << c.name << "(\"" << sp.path << "\") in " << sp.cwd;
            EXPECT_EQ(g_last_path, kDevPath) << c.name << "(\"" << sp.path << "\") in " << sp.cwd;
        }
    // Relative to a descriptor of a directory.
    int dev = open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // An O_PATH descriptor cannot be read but does serve as a starting point for lookups. From
    // /proc, "../dev/zk-front-node" leads over the root to the node.
    int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dev, 0);
    ASSERT_GE(proc, 0);
    struct At {
        int dir;
        const char *path;
    } ats[] = {{dev, "zk-front-node"}, {dev, "../dev/zk-front-node"}, {proc, "../dev/zk-front-node"}};
    for (const At &a : ats) {
        struct stat st;
        struct statx sx;
        g_last_path.clear();
        EXPECT_EQ(close(openat(a.dir, a.path, O_RDWR)), 0) << "openat " << a.path;
        EXPECT_EQ(fstatat(a.dir, a.path, &st, 0), 0) << "fstatat " << a.path;
        EXPECT_EQ(statx(a.dir, a.path, 0, STATX_BASIC_STATS, &sx), 0) << "statx " << a.path;
        EXPECT_EQ(faccessat(a.dir, a.path, F_OK, 0), 0) << "faccessat " << a.path;
        EXPECT_EQ(g_last_path, kDevPath) << a.path;
    }
    close(dev);
    close(proc);
    EXPECT_EQ(fchdir(saved), 0);
    close(saved);
}

// Folding these paths as plain text would go wrong. "/dev/null/../zk-front-node" would shrink to
// the claimed name, but the kernel has to step through /dev/null, which is no directory, and fails
// with ENOTDIR.
TEST_F(Front, ASpellingTheKernelWouldNotFoldStaysTheFileSystems)
{
    struct stat st;
    struct Case {
        const char *path;
        int err;
    } cases[] = {
        {"/dev/zk-front-node/", ENOENT},                        // only a directory has a last "/"
        {"/zk-front-missing-dir/../dev/zk-front-node", ENOENT}, // ".." of a directory that is not there
        {"/dev/null/../zk-front-node", ENOTDIR},                // ".." of a device
        {"/dev/zk-front-nodes", ENOENT},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(open(c.path, O_RDONLY), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(stat(c.path, &st), -1) << c.path;
        EXPECT_EQ(access(c.path, F_OK), -1) << c.path;
    }
    // A ".." after a link goes where the link leads, as for the kernel: /dev/fd is
    // /proc/self/fd, and "/dev/fd/../zk-front-node" is in /proc/self.
    if (lstat("/dev/fd", &st) == 0 && S_ISLNK(st.st_mode)) {
        EXPECT_EQ(open("/dev/fd/../zk-front-node", O_RDONLY), -1);
        EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(g_opens, 0);
    // An empty path shows that the layer's open, stat and access were not even asked, which is
    // stricter than their merely having failed.
    EXPECT_EQ(g_last_path, "");
}

TEST_F(Front, ALinkToAClaimedPathIsItWhereTheKernelWouldFollowTheLink)
{
    char dir[] = "/tmp/zk-front-links-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string d = dir;
    // From the directory of the links to the root: a relative link to the node, as
    // udev's /dev/v4l/by-id links are.
    std::string up;
    // One step up is added for each slash. "/tmp/zk-front-links-abcdef" has two, so up becomes
    // "../../" and leads from inside the directory to the root.
    for (char c : d)
        if (c == '/')
            up += "../";
    const std::string abs = d + "/abs", rel = d + "/rel", chain = d + "/chain", other = d + "/other";
    ASSERT_EQ(symlink(kDevPath, abs.c_str()), 0);
    ASSERT_EQ(symlink((up + "dev/./zk-front-node").c_str(), rel.c_str()), 0);
    // Two links in a row, chain to rel to the node, so following just one of them is not enough.
    ASSERT_EQ(symlink("rel", chain.c_str()), 0);
    ASSERT_EQ(symlink("/dev/zk-front-nodes", other.c_str()), 0);
    // right judges the result of the call, and follows says which path the layer must have seen:
    // the node's own name, or none where the call concerns the link itself.
    struct Call {
        const char *name;
        bool follows;                            // as the kernel's call: a link at the end is followed
        std::function<bool(const char *)> right; // the layer's answer, or for the link itself the file system's
    } calls[] = {
        {"open", true, [](const char *p) { return close(open(p, O_RDWR)) == 0; }},
        {"openat", true, [](const char *p) { return close(openat(AT_FDCWD, p, O_RDWR)) == 0; }},
        // One that would make a file at the link's target makes none.
        {"open O_CREAT", true, [](const char *p) { return close(open(p, O_WRONLY | O_CREAT, 0600)) == 0; }},
        {"fopen", true,
         [](const char *p) {
             FILE *f = fopen(p, "r");
             return f && fclose(f) == 0;
         }},
        {"fopen w", true,
         [](const char *p) {
             FILE *f = fopen(p, "w");
             return f && fclose(f) == 0;
         }},
        {"stat", true,
         [](const char *p) {
             struct stat st;
             return stat(p, &st) == 0 && S_ISCHR(st.st_mode);
         }},
        {"fstatat", true,
         [](const char *p) {
             struct stat st;
             return fstatat(AT_FDCWD, p, &st, 0) == 0 && S_ISCHR(st.st_mode);
         }},
        {"statx", true,
         [](const char *p) {
             struct statx sx;
             return statx(AT_FDCWD, p, 0, STATX_BASIC_STATS, &sx) == 0 && S_ISCHR(sx.stx_mode);
         }},
        {"access", true, [](const char *p) { return access(p, R_OK) == 0; }},
        {"realpath", true,
         [](const char *p) {
             char buf[PATH_MAX];
             g_last_path = kDevPath;
             return realpath(p, buf) && std::strcmp(buf, kDevPath) == 0;
         }},
        // The link itself: the file system's.
        {"open O_NOFOLLOW", false,
         [](const char *p) { return open(p, O_RDONLY | O_NOFOLLOW) == -1 && errno == ELOOP; }},
        {"lstat", false,
         [](const char *p) {
             struct stat st;
             return lstat(p, &st) == 0 && S_ISLNK(st.st_mode);
         }},
        {"fstatat AT_SYMLINK_NOFOLLOW", false,
         [](const char *p) {
             struct stat st;
             return fstatat(AT_FDCWD, p, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
         }},
        {"readlink", false,
         [](const char *p) {
             char buf[PATH_MAX];
             return readlink(p, buf, sizeof buf) > 0;
         }},
    };
    for (const std::string &link : {abs, rel, chain})
        for (const Call &c : calls) {
            g_last_path.clear();
            EXPECT_TRUE(c.right(link.c_str())) << c.name << " of " << link;
            EXPECT_EQ(g_last_path, c.follows ? kDevPath : "") << c.name << " of " << link;
        }
    struct stat made; // asked of the kernel: the front would ask the layer
    EXPECT_NE(syscall(SYS_newfstatat, AT_FDCWD, kDevPath, &made, AT_SYMLINK_NOFOLLOW), 0)
        << "a file was made at the links' target";
    // A link elsewhere, or one with no end, is the file system's.
    ASSERT_EQ(symlink("loop2", (d + "/loop1").c_str()), 0);
    ASSERT_EQ(symlink("loop1", (d + "/loop2").c_str()), 0);
    struct Case {
        std::string path;
        int err;
    } cases[] = {{other, ENOENT}, {d + "/loop1", ELOOP}};
    for (const Case &c : cases) {
        struct stat st;
        g_last_path.clear();
        errno = 0;
        EXPECT_EQ(open(c.path.c_str(), O_RDONLY), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(stat(c.path.c_str(), &st), -1) << c.path;
        EXPECT_EQ(g_last_path, "") << c.path;
    }
    for (const char *name : {"abs", "rel", "chain", "other", "loop1", "loop2"})
        unlink((d + "/" + name).c_str());
    rmdir(dir);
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
// -1 while the layer keeps no descriptor of its own.
int g_kept = -1;

void note_range(const char *what, const void *a, size_t len)
{
    // Address and length are written in decimal, so a test can build the expected line from the
    // pointer it got. A 4096-byte mapping ends in " 4096".
    g_maps.push_back(std::string(what) + " " + std::to_string(reinterpret_cast<uintptr_t>(a)) + " " +
                     std::to_string(len));
}

// Unlike test_layer, this one sets close and so takes over the closing itself: it has to pass the
// number to libc, or the descriptor would stay open. keeps names a descriptor that the program may
// not close, and the callbacks after it are told of copies and mappings once these have been made
// or have failed.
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
        // A failed mapping has no range to note, so it is left out.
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
        // Replaces the layer for one test at a time. TearDown puts test_layer back, because the
        // Front suites install it only once and may still have tests to run.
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
    // fcntl fails on a number that is not open, so this shows that the descriptor itself is gone
    // and not just its claim.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the layer's close reached libc";

    g_kept = eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(g_kept, 0);
    errno = 0;
    // The program is told EBADF, as if the number were not open, while the descriptor stays usable
    // for the layer.
    EXPECT_EQ(close(g_kept), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_GE(fcntl(g_kept, F_GETFD), 0) << "a descriptor the layer keeps stays open";
    int kept = g_kept;
    // Once the layer no longer keeps it, the same number closes normally, which also cleans up
    // after the test.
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
    // -1 is no valid target, so the copy fails with EBADF. The layer has to be shown the attempt
    // all the same.
    EXPECT_EQ(dup2(fd, -1), -1);
    int plain = eventfd(0, 0);
    int d = dup(plain); // not the layer's: not shown
    // Five copies were tried, but the one of plain does not concern the layer. The loop below
    // indexes four records, so a wrong count has to stop the test here.
    ASSERT_EQ(g_copied.size(), 4u);
    // cmd is set for fcntl alone. arg holds the lowest number wanted for fcntl and the flags for
    // dup3, whose target of 80 appears as the result; for dup and dup2 it is 0.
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
    // The mapping may move as it grows, so the later steps use the address returned here and not
    // m.
    void *grown = mremap(m, page, 4 * page, MREMAP_MAYMOVE);
    ASSERT_NE(grown, MAP_FAILED);
    EXPECT_EQ(munmap(static_cast<char *>(grown) + 1, page), -1) << "an unaligned unmap fails and is not shown";
    EXPECT_EQ(munmap(grown, 4 * page), 0);
    auto at = [](const void *a, size_t len) {
        return std::to_string(reinterpret_cast<uintptr_t>(a)) + " " + std::to_string(len);
    };
    // The whole list is compared, so the failed unmap must have left no entry. With 4096-byte
    // pages the lengths are 4096, 16384 and 16384.
    EXPECT_EQ(g_maps,
              (std::vector<std::string>{"mapped " + at(m, page), "remapped " + at(grown, 4 * page),
                                        "unmapped " + at(grown, 4 * page)}));
}

} // namespace
