/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Pushes to a relay: a camera's H.264 stream (the shared encode) sent out by
 * the server itself, over SRT (srtsink, MPEG-TS inside) or as an RTSP
 * publisher (ANNOUNCE and RECORD, rtspclientsink), so that a box behind a NAT
 * joins a central relay such as MediaMTX without opening a port. A push is a
 * consumer of its camera for as long as the server runs: the capture keeps
 * running for it. A push that fails (the relay is not there, went away, or
 * refused it) is said in a line and tried again after a short back-off; its
 * first picture after each start is said in a line too. The SRT passphrase or
 * the RTSP user:password come from a file, never the command line.
 */
#ifndef ZK_SERVE_PUSH_H
#define ZK_SERVE_PUSH_H

#include <string>
#include <vector>

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "encode.h"
#include "options.h"

namespace zkserve {

class Pushes {
public:
    /* secret: the --push-secret file's first line (the SRT passphrase, or
     * user:password for RTSP), empty for none. */
    Pushes(const Options &options, Encode &encode, std::string secret);
    ~Pushes();
    Pushes(const Pushes &) = delete;
    Pushes &operator=(const Pushes &) = delete;

    /* Starts every push; each retries by itself. Main loop. */
    void Start();
    /* Ends them all. */
    void Stop();

    struct One;

private:
    void Open(One *p);
    void Lost(One *p, const std::string &why);

    const Options &options_;
    Encode &encode_;
    std::string secret_;
    std::vector<One *> pushes_;
};

} // namespace zkserve

#endif
