/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Starting a program under preloaded layers, as zkboard, zktrace and zkv4l2 do:
 * where a layer lies, the environment of the program (its layers in order, the sanitizer
 * runtime first, the launcher's settings in place of inherited ones), the
 * emulator prefix of a cross build, and the start itself with the program tied
 * to the launcher's life.
 *
 * A launcher builds a Launch, turns it into a Child with prepare() and starts it
 * with start() (or becomes it with exec(), as zkv4l2 does). One more layer is one
 * more entry in Launch::layers.
 */
#ifndef ZKLAUNCH_LAUNCH_H
#define ZKLAUNCH_LAUNCH_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "zklaunch/env.h"

namespace zklaunch {

/* The directory of this program's executable ("." if it cannot be read). */
std::string self_dir();
/* The path of the sanitizer runtime (ASan or TSan) this program runs with, or "". */
std::string sanitizer_runtime();
/* A preload layer (e.g. "libzkboard.so") beside the build's programs (../lib) or where
 * it was installed (../LIBDIR); "" when neither has it. */
std::string find_layer(const std::string &file);
/* The place find_layer looks last, for a message that names it. */
std::string installed_layer(const std::string &file);

/* False for a static program (an ELF program without an interpreter, or a script
 * whose interpreter is one), whose calls no preload layer can see; true otherwise. */
bool has_interpreter(const std::string &path);

/* True for a regular file this process may execute. */
bool executable(const std::string &path);
/* PROGRAM as execvp would find it on PATH (unchanged when it holds a slash or is not found). */
std::string resolve(const std::string &prog);

/* What to start. */
struct Launch {
    std::vector<std::string> command;  // the program and its arguments
    std::vector<std::string> layers;   // preloaded in this order: the first sees each call first
    std::vector<std::string> settings; // NAME=value, replacing an inherited NAME
    std::vector<std::string> drop;     // prefixes of inherited variables to leave out (e.g. ZKTRACE_)
    /* Through ZKBOARD_EMULATOR's prefix when the program is of this program's own
     * architecture and the variable is set (a cross build under qemu-user). */
    bool emulated = false;
};

/* A program's command line and environment, ready to start. */
struct Child {
    std::vector<std::string> argv;
    std::vector<std::string> env;
};

/* The layers go before any inherited LD_PRELOAD, after the sanitizer runtime this
 * program runs with; a program of another architecture gets no layer of ours. A
 * static program that should get layers is told of on standard error (once), with
 * this program's name: the layers cannot serve it. */
Child prepare(const Launch &l);

/* Holds each of the standard streams that is closed (descriptors 0, 1, 2) open on
 * /dev/null, close-on-exec, so that nothing the launcher opens afterwards (a pipe,
 * a trace file, the board's sockets) takes a stream's number: its own lines would
 * go there, and a child would inherit it as a stream. The programs it starts find
 * those streams closed, as the launcher was given them (the exec closes the
 * stand-ins). A launcher calls it before it opens anything. */
void hold_standard_streams();

struct StartOptions {
    bool own_group = false;   // a process group of its own (not the terminal's)
    bool quiet_stdio = false; // standard input from /dev/null, standard output to standard error
};

/*
 * Starts the child with default signal handling and no blocked signal. It ends
 * with SIGKILL when the launcher ends, however the launcher ends (kill -9 too).
 * The pid, or -1 with errno when it could not be started (program missing).
 */
pid_t start(Child &c, const StartOptions &opt = {});

/* Replaces this process with the child, as a wrapper that is the program it runs
 * does (the program keeps the wrapper's pid, terminal and signals). Returns only
 * when the exec failed, with errno. */
int exec(Child &c);

/* The exit status of a wait status, or 128 + the signal that ended the process. */
int status_of(int wait_status);
/* Waits for pid: its status_of, or 1 if it cannot be waited for. */
int wait_for(pid_t pid);
/* SIGTERM, then SIGKILL after `grace_ms`; waits for it. */
void stop(pid_t pid, int grace_ms = 3000);

} // namespace zklaunch

#endif
