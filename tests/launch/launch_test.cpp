/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The launcher core (zklaunch): what prepare() makes of a Launch and the
 * environment it is called in, and what start() gives a program: an exec that
 * fails is reported, and the program ends when its launcher ends.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zklaunch/launch.h"

namespace {

// The variables of an environment that begin with `name=`.
std::vector<std::string> values(const std::vector<std::string> &env, const std::string &name)
{
    std::vector<std::string> out;
    for (const std::string &kv : env)
        if (kv.rfind(name + "=", 0) == 0)
            out.push_back(kv.substr(name.size() + 1));
    return out;
}

TEST(LaunchPrepare, LayersSettingsAndTheInheritedEnvironment)
{
    setenv("LD_PRELOAD", "/inherited.so", 1);
    setenv("ZKTRACE_PICTURES", "/stale", 1);
    setenv("ZKBOARD_CHIP", "5", 1);
    setenv("ZKLAUNCH_TEST_KEPT", "yes", 1);
    zklaunch::Launch l;
    l.command = {"/bin/true", "arg"};
    l.layers = {"/first.so", "/second.so"};
    l.settings = {"ZKBOARD_CHIP=2", "ZKTRACE_FILE=/trace"};
    l.drop = {"ZKTRACE_"};
    zklaunch::Child c = zklaunch::prepare(l);
    unsetenv("LD_PRELOAD");
    unsetenv("ZKTRACE_PICTURES");
    unsetenv("ZKBOARD_CHIP");
    unsetenv("ZKLAUNCH_TEST_KEPT");

    EXPECT_EQ(c.argv, (std::vector<std::string>{"/bin/true", "arg"}));
    // The sanitizer runtime (when this test has one) first, then the layers in order,
    // then what was preloaded before.
    std::string runtime = zklaunch::sanitizer_runtime();
    std::string want = (runtime.empty() ? "" : runtime + ":") + "/first.so:/second.so:/inherited.so";
    EXPECT_EQ(values(c.env, "LD_PRELOAD"), std::vector<std::string>{want});
    EXPECT_EQ(values(c.env, "ZKBOARD_CHIP"), std::vector<std::string>{"2"}) << "a setting replaces the inherited value";
    EXPECT_EQ(values(c.env, "ZKTRACE_FILE"), std::vector<std::string>{"/trace"});
    EXPECT_TRUE(values(c.env, "ZKTRACE_PICTURES").empty()) << "a dropped prefix leaves the inherited variable out";
    EXPECT_EQ(values(c.env, "ZKLAUNCH_TEST_KEPT"), std::vector<std::string>{"yes"});
    ASSERT_EQ(values(c.env, "ASAN_OPTIONS").size(), 1u);
    EXPECT_NE(values(c.env, "ASAN_OPTIONS")[0].find("verify_asan_link_order=0"), std::string::npos);
}

TEST(LaunchPrepare, WithoutLayersTheInheritedPreloadStays)
{
    setenv("LD_PRELOAD", "/inherited.so", 1);
    zklaunch::Launch l;
    l.command = {"true"};
    zklaunch::Child c = zklaunch::prepare(l);
    unsetenv("LD_PRELOAD");
    EXPECT_EQ(values(c.env, "LD_PRELOAD"), std::vector<std::string>{"/inherited.so"});
    EXPECT_EQ(c.argv[0], zklaunch::resolve("true")) << "the program as execvp finds it";
    EXPECT_NE(c.argv[0].find('/'), std::string::npos);
}

/* A temporary directory of small programs: ELF headers as a linker leaves them, and scripts. */
class Programs : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
    void TearDown() override
    {
        for (const std::string &f : made_)
            unlink(f.c_str());
        rmdir(dir_);
    }
    // An ELF64 program of this machine's byte order with one program header of `type`.
    std::string elf(const char *name, uint32_t type)
    {
        Elf64_Ehdr h{};
        std::memcpy(h.e_ident, ELFMAG, SELFMAG);
        h.e_ident[EI_CLASS] = ELFCLASS64;
        h.e_ident[EI_DATA] = ELFDATA2LSB;
        h.e_ident[EI_VERSION] = EV_CURRENT;
        h.e_type = ET_DYN;
        h.e_phoff = sizeof h;
        h.e_phentsize = sizeof(Elf64_Phdr);
        h.e_phnum = 2;
        Elf64_Phdr ph[2]{};
        ph[0].p_type = PT_LOAD;
        ph[1].p_type = type;
        std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
        bytes.append(reinterpret_cast<const char *>(ph), sizeof ph);
        return file(name, bytes);
    }
    std::string file(const char *name, const std::string &bytes)
    {
        std::string p = std::string(dir_) + "/" + name;
        FILE *f = fopen(p.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f) {
            fwrite(bytes.data(), 1, bytes.size(), f);
            fclose(f);
        }
        chmod(p.c_str(), 0755);
        made_.push_back(p);
        return p;
    }
    char dir_[32] = "/tmp/zk-launch-XXXXXX";
    std::vector<std::string> made_;
};

TEST_F(Programs, AStaticProgramHasNoInterpreterAndAScriptIsItsInterpreter)
{
    std::string stat_prog = elf("static", PT_NOTE);
    std::string dyn_prog = elf("dynamic", PT_INTERP);
    struct Case {
        std::string path;
        bool interpreter;
    } cases[] = {
        {stat_prog, false},
        {dyn_prog, true},
        {"/bin/sh", true},
        {file("static.sh", "#!" + stat_prog + "\necho\n"), false},
        {file("dynamic.sh", "#!  " + dyn_prog + " -e\necho\n"), true},
        {file("through.sh", "#!" + std::string(dir_) + "/static.sh\n"), false},
        {file("text", "not a program\n"), true}, // nothing to tell: the exec says what it is
        {"/nonexistent/program", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(zklaunch::has_interpreter(c.path), c.interpreter) << c.path;
}

TEST_F(Programs, AStaticProgramUnderLayersIsToldOfOnce)
{
    std::string prog = elf("static-told", PT_NOTE);
    char err[] = "/tmp/zk-launch-errXXXXXX";
    int e = mkstemp(err);
    ASSERT_GE(e, 0);
    fflush(stderr);
    int saved = dup(2);
    dup2(e, 2);
    zklaunch::Launch l;
    l.command = {prog};
    zklaunch::prepare(l); // no layers: nothing to say
    l.layers = {"/first.so"};
    zklaunch::prepare(l);
    zklaunch::prepare(l); // the same program again, as for a second chip
    l.command = {"/bin/true"};
    zklaunch::prepare(l);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    char buf[1024] = {};
    ASSERT_GE(pread(e, buf, sizeof buf - 1, 0), 0);
    close(e);
    unlink(err);
    EXPECT_EQ(std::string(buf),
              std::string(program_invocation_short_name) + ": " + prog +
                  " is a static program (it has no interpreter): preload layers cannot serve a "
                  "static program, so its calls reach none of them (the programs it starts get "
                  "them)\n");
}

TEST(LaunchStart, AProgramThatCannotRunIsReported)
{
    zklaunch::Launch l;
    l.command = {"/nonexistent/program"};
    zklaunch::Child c = zklaunch::prepare(l);
    errno = 0;
    EXPECT_EQ(zklaunch::start(c), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LaunchStart, StatusOfAProgram)
{
    zklaunch::Launch l;
    l.command = {"/bin/sh", "-c", "exit 7"};
    zklaunch::Child c = zklaunch::prepare(l);
    pid_t pid = zklaunch::start(c);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(zklaunch::wait_for(pid), 7);
}

TEST(LaunchStart, TheProgramEndsWithItsLauncher)
{
    // This test takes the orphan in, so that it sees how the orphan ended.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        GTEST_SKIP() << "no subreaper here";
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        // A launcher that starts a long program and ends without stopping it.
        zklaunch::Launch l;
        l.command = {"/bin/sleep", "60"};
        zklaunch::Child c = zklaunch::prepare(l);
        pid_t pid = zklaunch::start(c);
        ssize_t n = write(report[1], &pid, sizeof pid);
        _exit(n == sizeof pid && pid > 0 ? 0 : 1);
    }
    close(report[1]);
    pid_t program = -1;
    ASSERT_EQ(read(report[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    close(report[0]);
    ASSERT_GT(program, 0);
    EXPECT_EQ(zklaunch::wait_for(launcher), 0);
    // The program was killed when the launcher ended, long before its 60 s.
    int st = 0;
    ASSERT_EQ(waitpid(program, &st, 0), program);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "status " << st;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
