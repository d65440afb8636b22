/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* zk-slave's --help text, also printed after a bad option. */
#include "zkslave/firmware.h"

namespace zkslave {

// Hands out a string literal, which lives as long as the program, so a caller neither frees it nor
// may write to it. Nothing is filled in at run time: the defaults, limits and request numbers
// quoted here are fixed text, and a change to the code that sets them needs the same change here
// by hand.
const char *usage_text()
{
    // The compiler joins the adjacent pieces into one string, so each piece has to end its own
    // line; leave out one newline and two lines of help run together. The size limit in figures:
    // 3840 x 2160 x 3/2 is 12441600 bytes, half of the 24883200 allowed, while 8192 x 8192 x 3/2
    // is 100663296 and fails although both sides are within 8192. The pitch counts, not the width,
    // so padding uses up room: 1920x1080 with a pad of 128 takes 2048 x 1080 x 3/2 = 3317760
    // bytes.
    return "Usage: zk-slave [OPTIONS]\n"
           "Plays the slave chip's firmware on the board named by ZKBOARD_NAME: answers\n"
           "every request on the control port with one echo and writes test pictures\n"
           "(colour bars, the frame number, a moving box) into the host frame buffer.\n"
           "\n"
           "  --chip N          chip id to play (default: ZKBOARD_CHIP, else 1)\n"
           "  --host N          target id of the host chip (default 0)\n"
           "  --port N          control port (default 100)\n"
           "  --pitch P         line pitch of the pictures; a camera wider than P is refused\n"
           "  --pitch-pad N     line pitch = width + N (default 0)\n"
           "  --zero-pitch      zero-echo mode: picture echoes carry 0 instead of the\n"
           "                    pitch (see Modes)\n"
           "  --size CAM=WxH    initial picture size of a camera (0..24; default\n"
           "                    1280x720 for cameras 0 and 1, 0x0 for the others)\n"
           "  --value CAM=V     initial value property of a camera (default 0)\n"
           "  --refuse TYPE=CODE  answer requests of this type with CODE, doing nothing;\n"
           "                    TYPE is a number or one of port-set-init (22),\n"
           "                    port-set-exit (23), get-picture (28), stop-picture (29),\n"
           "                    set-property (30), get-property (31), ctrl-c (32)\n"
           "  --latency-ms N    wait N ms before each echo\n"
           "  --exit-after N    leave after answering N requests\n"
           "  --verbose         one line per request on standard error (type, name, result)\n"
           "  --help            this text\n"
           "  --version         the version\n"
           "\n"
           "Modes: the echo of a picture request carries either the line pitch, which\n"
           "the host's frame read (ReadFrameFromCamera) needs, or 0 (--zero-pitch),\n"
           "which the host's throughput test (SampleTestMode) needs. A run serves one\n"
           "mode only: with --zero-pitch every frame read fails (\"RetVal err! 0x0\"),\n"
           "without it the throughput test ends at its first picture. --pitch and\n"
           "--pitch-pad lay out the pictures written in either mode. On the board:\n"
           "zkboard run --zero-echo -- PROGRAM starts the slave in the zero-echo mode.\n"
           "\n"
           "Picture sizes: at most 8192 on a side, and pitch x height x 3/2 at most\n"
           "24883200 bytes, what the host maps of its frame buffer (3840x2160 fits). A set\n"
           "of a size beyond that is refused with -95 (unsupported), as a firmware refuses\n"
           "a mode it does not have; a first size (--size) beyond it is a bad option.\n"
           "\n"
           "It leaves, with status 0, on SIGTERM or SIGINT, when the board goes away or\n"
           "after --exit-after requests; bad options give status 2.\n";
}

} // namespace zkslave
