/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * A board program for the trace tests: a few device calls chosen by the argument.
 *   pciv     PCIV driver requests through the library's interface
 *   unknown  a request that no device knows, on /dev/pciv and /dev/mcc_userdev
 *   killed   a message descriptor's requests, then SIGKILL from itself
 *   handler  its own SIGINT handler, on an alternate stack, that tells the slave (type 32)
 *            and ends the process with _exit; raised after a request
 *   fds      what it sees of descriptors: the first free number, and closes of 1000..1099
 *   fork     PCIV requests from a parent and its child at the same time
 *   blocked  a read in blocking mode on chip 1, port 200, where nothing comes; SIGKILL
 *            from another thread while it waits
 *   nothing  no call at all
 *   dup      a connected message descriptor copied by dup, dup2, dup3 and fcntl
 *            (F_DUPFD, F_DUPFD_CLOEXEC); one request (type 31, camera 0) on each copy
 * Prints one line per step; exits 0 when every step went as the device should answer.
 */
#define _GNU_SOURCE /* dup3 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mpi_pciv.h"
#include "pciv_msg.h"

/* 'C' 0x99, read, 4 bytes: a number the PCIV driver does not have; 'M' 0x77 likewise. */
#define UNKNOWN_PCIV_REQUEST 0x80044399u
#define UNKNOWN_MCC_REQUEST 0x40884D77u

static int pciv(void)
{
    PCIV_BASE_WIN_S win;
    PCIV_CHN_ATTR_S attr;
    uint64_t addr[2] = {0, 0};
    int32_t id = ZK_MPI_PCIV_GetLocalId();
    int32_t r;

    memset(&win, 0, sizeof win);
    memset(&attr, 0, sizeof attr);
    attr.au8Data[0] = 0x5a;
    attr.au8Data[2] = 0x01;
    printf("local id %d\n", id);
    r = ZK_MPI_PCIV_GetBaseWindow(1, &win);
    printf("base window %d pf 0x%llx\n", r, (unsigned long long)win.u64PfWinAddr);
    r = ZK_MPI_PCIV_Malloc(4096, 2, addr);
    printf("malloc %d 0x%llx 0x%llx\n", r, (unsigned long long)addr[0], (unsigned long long)addr[1]);
    if (r == 0) {
        PCIV_DMA_SEG_S seg = {addr[0], addr[1], 4096, 0};
        PCIV_DMA_TASK_S task = {1, 0, &seg};
        printf("dma %d\n", ZK_MPI_PCIV_DmaTask(&task));
        printf("free %d\n", ZK_MPI_PCIV_Free(2, addr));
    }
    printf("create %d\n", ZK_MPI_PCIV_Create(3, &attr));
    printf("start %d\n", ZK_MPI_PCIV_Start(3));
    return id < 0;
}

static int unknown(void)
{
    int32_t word = 0;
    MCC_CONN_ATTR_S a;
    int fd = open(ZK_PCIV_DEV_PATH, O_RDWR);
    int mcc = open(ZK_MCC_DEV_PATH, O_RDWR);
    int r1 = ioctl(fd, UNKNOWN_PCIV_REQUEST, &word);
    int r2;

    memset(&a, 0, sizeof a);
    r2 = ioctl(mcc, UNKNOWN_MCC_REQUEST, &a);
    printf("unknown requests: %d %d\n", r1, r2);
    close(mcc);
    close(fd);
    return fd < 0 || mcc < 0 || r1 != -1 || r2 != -1;
}

static int g_mcc = -1;

static void end_at_once(int sig)
{
    uint32_t notice[4] = {1, SAMPLE_PCIV_MSG_CTRL_C, 0, 0};
    (void)sig;
    if (write(g_mcc, notice, sizeof notice) != (ssize_t)sizeof notice)
        _exit(4);
    _exit(3);
}

/* Connects a message descriptor to chip 1, port 100 and sends one request (type 31). */
static void last_calls(void)
{
    MCC_CONN_ATTR_S a;
    SAMPLE_PCIV_MSG_S m;
    int mcc = open(ZK_MCC_DEV_PATH, O_RDWR);

    g_mcc = mcc;
    memset(&a, 0, sizeof a);
    a.s32TargetId = 1;
    a.s32PortId = 100;
    a.s32ConnParam = 2;
    ioctl(mcc, ZK_MCC_IOC_CONNECT, &a);
    memset(&m, 0, sizeof m);
    m.stMsgHead.u32Target = 1;
    m.stMsgHead.u32MsgType = SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY;
    m.stMsgHead.u32MsgLen = 16;
    m.au8MsgBody[4] = 2;
    if (write(mcc, &m, 32) != 32)
        printf("write failed\n");
    fflush(stdout);
}

/* The descriptors a program may count on are its own, whether it is traced or not. */
static int fds(void)
{
    int closed = 0;
    int first = open("/dev/null", O_RDONLY);
    int fd, id = -1;

    for (int n = 1000; n < 1100; n++)
        closed += close(n) == 0;
    printf("first free %d, closed %d of 1000..1099\n", first, closed);
    /* Nor do the ways of closing many at once reach it. */
    if (close_range(1000, 1099, 0) != 0)
        perror("close_range");
    closefrom(1000);
    close(first);
    /* The trace goes on after the closes. */
    fd = open(ZK_PCIV_DEV_PATH, O_RDWR);
    ioctl(fd, PCIV_IOC_GET_LOCAL_ID, &id);
    close(fd);
    return id != 0;
}

static volatile pid_t g_reader; /* the thread about to read, once it is */

/* True while the thread sleeps in the kernel, as a read that waits does. */
static int sleeping(pid_t tid)
{
    char path[64], stat[256];
    FILE *f;
    char *end;
    int asleep = 0;

    snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
    f = fopen(path, "r");
    if (f && fgets(stat, sizeof stat, f) && (end = strrchr(stat, ')')) != NULL)
        asleep = end[1] == ' ' && end[2] == 'S';
    if (f)
        fclose(f);
    return asleep;
}

/* The process is killed while its read waits. */
static void *kill_in_read(void *arg)
{
    (void)arg;
    for (int i = 0; i < 3000; i++) {
        usleep(10000);
        if (g_reader && sleeping(g_reader)) {
            usleep(100000);
            kill(getpid(), SIGKILL);
        }
    }
    _exit(2);
}

/* A read that waits for a message on a port nobody writes to, as a descriptor in
 * blocking mode does. */
static int blocked(void)
{
    MCC_CONN_ATTR_S a;
    SAMPLE_PCIV_MSG_S m;
    pthread_t t;
    int mcc = open(ZK_MCC_DEV_PATH, O_RDWR);

    memset(&a, 0, sizeof a);
    a.s32TargetId = 1;
    a.s32PortId = 200;
    a.s32ConnParam = 2;
    if (mcc < 0 || ioctl(mcc, ZK_MCC_IOC_CONNECT, &a) != 0 || fcntl(mcc, F_SETFL, 0) != 0 ||
        pthread_create(&t, NULL, kill_in_read, NULL) != 0)
        return 1;
    g_reader = (pid_t)syscall(SYS_gettid);
    printf("read %d\n", (int)read(mcc, &m, sizeof m));
    return 1;
}

/* The copies of a message descriptor are the same conversation: each sends a request. */
static int copies(void)
{
    MCC_CONN_ATTR_S a;
    SAMPLE_PCIV_MSG_S m;
    int mcc = open(ZK_MCC_DEV_PATH, O_RDWR);
    int fds[5];
    int bad = 0;

    memset(&a, 0, sizeof a);
    a.s32TargetId = 1;
    a.s32PortId = 100;
    a.s32ConnParam = 2;
    if (mcc < 0 || ioctl(mcc, ZK_MCC_IOC_CONNECT, &a) != 0)
        return 1;
    fds[0] = dup(mcc);
    fds[1] = dup2(mcc, 50);
    fds[2] = dup3(mcc, 51, O_CLOEXEC);
    fds[3] = fcntl(mcc, F_DUPFD, 60);
    fds[4] = fcntl(mcc, F_DUPFD_CLOEXEC, 70);
    memset(&m, 0, sizeof m);
    m.stMsgHead.u32Target = 1;
    m.stMsgHead.u32MsgType = SAMPLE_PCIV_MSG_GET_CAMERA_PROPERTY;
    m.stMsgHead.u32MsgLen = 16;
    m.au8MsgBody[4] = 2;
    for (int i = 0; i < 5; i++) {
        bad += fds[i] < 0 || write(fds[i], &m, 32) != 32;
        printf("copy %d\n", fds[i]);
    }
    for (int i = 0; i < 5; i++)
        close(fds[i]);
    close(mcc);
    return bad != 0;
}

#define FORK_REQUESTS 300

static int forked(void)
{
    int fd = open(ZK_PCIV_DEV_PATH, O_RDWR);
    int bad = 0, st = 0;
    pid_t child = fork();

    for (int i = 0; i < FORK_REQUESTS; i++) {
        int32_t id = -1;
        bad += ioctl(fd, PCIV_IOC_GET_LOCAL_ID, &id) != 0;
    }
    if (child == 0)
        _exit(bad != 0);
    if (child < 0 || waitpid(child, &st, 0) != child)
        return 1;
    printf("requests failed: %d, child status %d\n", bad, st);
    return bad != 0 || st != 0;
}

int main(int argc, char **argv)
{
    const char *what = argc > 1 ? argv[1] : "";
    if (strcmp(what, "pciv") == 0)
        return pciv();
    if (strcmp(what, "unknown") == 0)
        return unknown();
    if (strcmp(what, "fds") == 0)
        return fds();
    if (strcmp(what, "fork") == 0)
        return forked();
    if (strcmp(what, "dup") == 0)
        return copies();
    if (strcmp(what, "blocked") == 0)
        return blocked();
    if (strcmp(what, "nothing") == 0)
        return 0;
    if (strcmp(what, "killed") == 0) {
        last_calls();
        raise(SIGKILL);
    }
    if (strcmp(what, "handler") == 0) {
        static char alt[32768];
        stack_t st;
        struct sigaction sa;
        memset(&st, 0, sizeof st);
        st.ss_sp = alt;
        st.ss_size = sizeof alt;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = end_at_once;
        sa.sa_flags = SA_ONSTACK;
        if (sigaltstack(&st, NULL) != 0 || sigaction(SIGINT, &sa, NULL) != 0)
            return 2;
        last_calls();
        raise(SIGINT);
    }
    fprintf(stderr, "usage: trace_calls pciv|unknown|killed|handler|fds|fork|dup|blocked|nothing\n");
    return 2;
}
