/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A plain C program that knows nothing of the board: run under the launcher,
 * the preloaded emulation gives it the devices. Prints what it found on one
 * line, or which step failed and its errno; exits 0 when every step worked.
 * With the argument "ask-slave" it also sends one request to chip 1 on control
 * port 100 and prints whom the echo was addressed to; with "wait-chip N" it waits
 * until chip N is reachable, polling as the library's link wait does.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

struct attr {
    int32_t target, port, param, remote[31];
};

static int step_failed(const char *what)
{
    printf("%s failed: errno %d\n", what, errno);
    return 1;
}

/* One request (type 23, no body) to chip 1 on port 100 and its echo; 0 when it came. */
static int ask_slave(void)
{
    struct attr a;
    uint32_t msg[4] = {1, 23, 0, 0};
    uint8_t echo[1052];
    struct pollfd pfd;
    int mcc = open("/dev/mcc_userdev", O_RDWR);
    memset(&a, 0, sizeof a);
    a.target = 1;
    a.port = 100;
    a.param = 2;
    if (mcc < 0 || ioctl(mcc, 0x40884D01, &a) != 0)
        return step_failed("CONNECT to chip 1");
    if (write(mcc, msg, sizeof msg) != (ssize_t)sizeof msg)
        return step_failed("write");
    pfd.fd = mcc;
    pfd.events = POLLIN;
    if (poll(&pfd, 1, 10000) != 1 || read(mcc, echo, sizeof echo) < 16)
        return step_failed("echo");
    memcpy(msg, echo, sizeof msg);
    printf("echo from chip 1 to chip %u\n", msg[0]);
    return msg[1] == 33 ? 0 : 1;
}

int main(int argc, char **argv)
{
    int dma = open("/dev/pcie_dma", O_RDWR);
    if (dma < 0)
        return step_failed("open /dev/pcie_dma");
    uint64_t addr = 0;
    if (ioctl(dma, 0x40084401, &addr) != 0)
        return step_failed("GET_PHYADDR");
    void *p = mmap(NULL, 24883200, PROT_READ | PROT_WRITE, MAP_SHARED, dma, 0);
    if (p == MAP_FAILED)
        return step_failed("mmap");
    memset(p, 0x10, 4096);

    int mcc = open("/dev/mcc_userdev", O_RDWR);
    if (mcc < 0)
        return step_failed("open /dev/mcc_userdev");
    struct attr a;
    memset(&a, 0, sizeof a);
    int local = ioctl(mcc, 0x40884D04, &a);
    if (ioctl(mcc, 0x40884D05, &a) != 0)
        return step_failed("QUERY_REMOTES");
    printf("phyaddr 0x%llx local %d remotes", (unsigned long long)addr, local);
    for (int i = 0; i < 31 && a.remote[i] != -1; i++)
        printf(" %d", a.remote[i]);
    printf("\n");
    if (argc > 1 && strcmp(argv[1], "ask-slave") == 0)
        return ask_slave();
    if (argc > 2 && strcmp(argv[1], "wait-chip") == 0) {
        memset(&a, 0, sizeof a);
        a.target = atoi(argv[2]);
        printf("start check pci target id:%d\n", a.target);
        fflush(stdout);
        while (ioctl(mcc, 0x40884D02, &a) != 0)
            usleep(10000);
        printf("chip %d reachable\n", a.target);
    }
    return 0;
}
