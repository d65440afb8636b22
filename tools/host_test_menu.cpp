/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * sample_pciv_host: the host's interactive test program, a plain user of the
 * shipped library. It prints the menu of sample commands, reads the
 * operator's choice and runs its entry point, until "q" or the end of the
 * input. Choice 3 is the throughput test; the others are display and stream
 * flows that do nothing on this host.
 *
 * Ctrl+C: the handler only notes it. Once the library has returned (a run
 * always finishes its pictures and takes its own link down; at its "Press
 * enter" wait a Ctrl+C ends the wait like the enter key), the program brings
 * a link up just long enough to send the slave the interrupt notice, and
 * ends with status 130.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <zkfront/console.h>
#include <zkfront/devices.h>
#include "mpi_pciv.h"
#include "sample_pciv_host.h"
#include "zk_chip_lock.h"
#include "zk_version.h"

namespace {

constexpr int kInterruptedStatus = 128 + SIGINT;

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int)
{
    g_interrupted = 1;
}

const char kUsage[] =
    "Usage: sample_pciv_host\n"
    "\n"
    "The host's interactive test program. Prints the menu of sample commands\n"
    "and runs the one typed, until \"q\" or the end of the input:\n"
    "\n"
    "  3        throughput test: 600 pictures of 1920x1080 from the slave into\n"
    "           host memory, the time stamps start-last request-end, then enter\n"
    "           to stop the slave and take the link down. The slave must echo 0\n"
    "           to picture requests: on the virtual board run it as\n"
    "           zkboard run --zero-echo -- sample_pciv_host\n"
    "  1 2 4 5 6  display and stream flows; they do nothing on this host\n"
    "  q        quit\n"
    "\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "\n"
    "Colour codes of the library's error lines are left out where standard\n"
    "output is no terminal.\n"
    "\n"
    "Ctrl+C sends the slave the interrupt notice once the command running has\n"
    "returned, then ends the program with status 130. Otherwise the status is 0,\n"
    "or 1 if a command failed.\n";

/* One program per chip: another program's requests would take this one's replies. */
bool LockChip(int32_t s32Chip)
{
    char why[160];
    int ret = s32Chip < 0 ? zk_chip_lock_slave(why, sizeof why) : zk_chip_lock(s32Chip, why, sizeof why);
    if (ret != 0)
        std::fprintf(stderr, "sample_pciv_host: %s\n", why);
    return ret == 0;
}

/* The throughput test brings a link of its own up. */
int32_t LockedTestMode(void)
{
    return LockChip(-1) ? SampleTestMode() : -1;
}

struct Command {
    const char *name;
    int32_t (*run)(void);
};

/* Menu lines 1 to 6; line 3 is the throughput test. */
const Command kCommands[6] = {
    {"1", SampleViVpssSlaveSendPicToHostVpssVoDisplayMode},
    {"2", SampleVdecVpssSlaveSendPicToHostVpssVoDisplayMode},
    {"3", LockedTestMode},
    {"4", SampleHostSendStreamSlaveAndSlaveSendYUVToHostMode},
    {"5", SampleViVpssSlaveSendCompressPicToHostVpssVoDisplayMode},
    {"6", SampleHostSendStreamSlaveAndSlaveSendYUVToHostCompressMode},
};

/* One line of input without its line end and surrounding blanks; false at the end of
 * the input or when a signal interrupted the read. */
bool ReadLine(std::string &line)
{
    line.clear();
    char buf[256];
    for (;;) {
        if (std::fgets(buf, sizeof buf, stdin) == nullptr) {
            if (line.empty() || g_interrupted)
                return false;
            break; /* a last line without its line end */
        }
        line += buf;
        if (line.back() == '\n')
            break;
    }
    const char *blanks = " \t\r\n";
    size_t first = line.find_first_not_of(blanks);
    size_t last = line.find_last_not_of(blanks);
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    return true;
}

/* After a failed command: names on standard error each device of the slave chip that
 * this machine does not have, and how to run the program on the virtual board. */
void SayMissingDevices(const char *argv0)
{
    bool missing = false;
    for (const char *device : {ZK_MCC_DEV_PATH, ZK_PCIV_DEV_PATH, ZK_PCIE_DMA_DEV_PATH}) {
        int fd = open(device, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
        } else if (errno == ENOENT || errno == ENODEV || errno == ENXIO) {
            std::fprintf(stderr, "sample_pciv_host: %s: %s\n", device, std::strerror(errno));
            missing = true;
        }
    }
    if (!missing)
        return;
    std::fprintf(stderr,
                 "sample_pciv_host: no slave chip here; to run on the virtual board: "
                 "zkboard run --zero-echo -- sample_pciv_host\n");
    char launcher[4096];
    if (zkfront_board_launcher(argv0, launcher, sizeof launcher) == 0)
        std::fprintf(stderr,
                     "sample_pciv_host: zkboard is not installed: it comes with the package %s (apt install %s)\n",
                     ZKFRONT_BOARD_PACKAGE, ZKFRONT_BOARD_PACKAGE);
}

/* The run that was interrupted has closed its control port: open one for the notice. */
int SendInterruptNotice()
{
    int32_t s32LocalId = 0, as32RemoteId[32], s32Count = 0;
    if (SamplePcivEnumChip(&s32LocalId, as32RemoteId, &s32Count) != ZK_SUCCESS || s32Count <= 0) {
        std::fprintf(stderr, "sample_pciv_host: interrupted; no slave chip found to tell\n");
        return 1;
    }
    const int32_t s32Slave = as32RemoteId[0];
    if (!LockChip(s32Slave))
        return 1;
    if (SamplePcivInitComm(s32Slave) != ZK_SUCCESS) {
        std::fprintf(stderr, "sample_pciv_host: interrupted; the link to chip %d did not come up\n", s32Slave);
        return 1;
    }
    SamplePciv_HostCaptureCtrlC(s32Slave);
    PCIV_CloseMsgPort(s32Slave, SAMPLE_PCIV_CTRL_PORT);
    return kInterruptedStatus;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs(ZK_VERSION_TEXT("sample_pciv_host"), stdout);
        return 0;
    }
    if (argc > 1) {
        bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    /* The library's lines and the program's keep their order in a pipe, and carry
     * no colour codes into a file. */
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zkfront_take_library_lines(ZKFRONT_LINES_PASS, "sample_pciv_host");

    struct sigaction sa = {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; /* no SA_RESTART: a blocked read of the input returns */
    sigaction(SIGINT, &sa, nullptr);

    int status = 0;
    std::string line;
    while (!g_interrupted) {
        SAMPLE_PCIV_Usage();
        if (!ReadLine(line))
            break;
        /* Typed input shows on a terminal; piped input is shown here, so a transcript reads alike. */
        if (!isatty(STDIN_FILENO))
            std::printf("%s\n", line.c_str());
        if (line == "q")
            break;
        if (line.empty())
            continue;
        const Command *cmd = nullptr;
        for (const Command &c : kCommands)
            if (line == c.name)
                cmd = &c;
        if (cmd == nullptr) {
            std::printf("\nunknown sample command '%s'\n", line.c_str());
            continue;
        }
        int32_t ret = cmd->run();
        std::printf("\nsample command %s returned %d\n", cmd->name, ret);
        if (ret != 0) {
            /* Said once: a machine without the chip stays without it. */
            if (status == 0)
                SayMissingDevices(argv[0]);
            status = 1;
        }
        /* The wait for the operator may have ended on the interrupt: read afresh. */
        std::clearerr(stdin);
    }
    std::printf("\n");
    if (g_interrupted)
        return SendInterruptNotice();
    return status;
}
