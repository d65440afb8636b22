/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * zkcam as an application: one App per run holds what the commands share (the
 * command line, where results and report lines go, the camera operand); each
 * command is a function of the App and its parsed, checked arguments. list, get
 * and set live in zkcam.cpp, grab and snapshot in capture.cpp, stats in stats.cpp.
 */
#ifndef ZK_TOOLS_ZKCAM_APP_H
#define ZK_TOOLS_ZKCAM_APP_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "camera_session.h"
#include "command_line.h"

namespace zktools {

class App;

struct Command {
    const char *name;
    const char *usage;
    std::vector<OptionDef> options;
    int (*run)(App &, const Args &);
    size_t min_operands;
    size_t max_operands;
    bool camera; // the first operand is a CAMERA, checked before the command runs
};

class App {
public:
    App(int argc, char **argv, const Command &command) : argc_(argc), argv_(argv), command_(command) {}

    /* Checks the operands and runs the command: its exit status. */
    int Run(const Args &args);

    /* The reason for a bad command line, with the hint; status 2. */
    int UsageError(const std::string &reason) const;

    /* Where results go: the real standard output (the library's lines are taken
     * apart, zkfront/console.h). */
    void SetResults(FILE *f) { out_ = info_ = f; }

    /* Gives standard output to the data alone: anything else written on descriptor 1
     * goes to standard error. False after saying why. */
    bool TakeStdoutForData();

    /* For a command whose result goes elsewhere (a file): its report lines on
     * standard output are no result, and a failure to write them fails nothing.
     * When `path` is standard output itself (/dev/stdout), they go to standard error. */
    void ResultsElsewhere(const std::string &path);

    /* The steps every command that talks to the slave takes first. */
    bool Connect() const;

    /* Results (real standard output) and the command's own report lines (standard
     * output, or standard error when standard output carries data). */
    FILE *out() const { return out_; }
    FILE *info() const { return info_; }
    /* The real standard output, once TakeStdoutForData moved it; else -1. */
    int data_fd() const { return data_fd_; }
    /* The CAMERA operand, for commands that take one. */
    int camera() const { return camera_; }

private:
    int argc_;
    char **argv_;
    const Command &command_;
    FILE *out_ = stdout;
    FILE *info_ = stdout;
    int data_fd_ = -1;
    int camera_ = -1;
};

/* The commands of capture.cpp and stats.cpp. */
extern const Command kGrabCommand;
extern const Command kSnapshotCommand;
extern const Command kStatsCommand;

/* What the commands share. */
std::string SizeCheck(const std::string &text);
inline OptionDef SizeOptionDef()
{
    return TextOption("size", 0, SizeCheck);
}
inline OptionDef CountOptionDef()
{
    return IntegerOption("count", 'n', 1, 100000000, "a number of pictures");
}
/* The --size given, checked by the parser already. */
std::optional<Size> SizeOption(const Args &args);

double Seconds(std::chrono::steady_clock::duration d);

/* Sets the size if asked, then learns the camera's size; refuses one whose pictures
 * do not fit the host frame buffer. */
std::optional<Size> PrepareCamera(int camera, const std::optional<Size> &size);

/* Reads `count` pictures, calling `each` after each one with the picture and its
 * latency; stops at the first failure or at Ctrl+C. With fps > 0 picture n is read
 * no earlier than (n - 1) / fps seconds after the first: at most fps pictures per
 * second. Returns 0, 1 or 128 + SIGINT. */
int ReadPictures(int camera, Size size, long count, const char *what,
                 const std::function<bool(const uint8_t *, double)> &each, int fps = 0);

} // namespace zktools

#endif
