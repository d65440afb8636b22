/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The part of the board that every process of it runs: the real libc entry
 * points behind the interposer, the connection to the board's switch, this
 * process's mapping of the bus memory, and one end of a conversation with its
 * message counts.
 */
#ifndef ZKBOARD_CLIENT_H
#define ZKBOARD_CLIENT_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "wire.h"
#include "zkinterpose/front.h"

namespace zkboard::detail {

/* The libc functions the interposer overrides, as the front's table holds them.
 * Code of the board calls them through such tables, never by name, so it does not
 * re-enter its own emulation. The next definitions after this library (where the
 * overriding entry points send descriptors that are not emulated, and how emulated
 * ones are finally served) are the front's own, zki::libc(). */
using Libc = zki::Libc;
/* The functions as the rest of the program reaches them: through a sanitizer's
 * interceptor when one comes before this library, so that the sanitizer sees
 * the board's own descriptors open and close. Only for the board's own descriptors. */
const Libc &own();

/* A descriptor the board made for itself, moved to 3 or above when it took one of
 * the standard streams' numbers (a program that closed its standard output must not
 * print into the board's sockets or memory); the board's descriptors are all made
 * close-on-exec, and the moved one is too. Returns the descriptor (or -1 with errno
 * when fd is -1 or cannot be moved; fd is closed then). */
int lift(int fd);
/* The same for both descriptors of a pipe or socket pair: 0, or -1 with both closed. */
int lift_pair(int fds[2]);

/* The board this process is on now (ZKBOARD_NAME), empty if none. */
std::string current_board();
/* The chip this process plays now (ZKBOARD_CHIP, default 0); -1 if it names no chip. */
int current_chip();

/* A new connection to the switch of `board`, introduced as `chip`: a descriptor,
 * or -1 with errno (ENOENT when no such board runs for this user). */
int connect_switch(const std::string &board, int chip);
/* One request and its reply. A descriptor that comes with the reply lands in
 * *fd_out (closed if fd_out is null). False with errno when the connection broke. */
bool call(int conn, const wire::Request &req, wire::Reply &rep, int *fd_out = nullptr);
/* A connection for one request only. */
bool call_once(const std::string &board, int chip, const wire::Request &req, wire::Reply &rep, int *fd_out = nullptr);

/* This process's view of a board's bus memory: the whole file, mapped once. */
struct BusMap {
    std::string board;
    int memfd = -1;
    uint8_t *base = nullptr;
    wire::Control *ctl = nullptr;

    BusMap() = default;
    BusMap(const BusMap &) = delete;
    BusMap &operator=(const BusMap &) = delete;
    ~BusMap();
    /* Process address of [addr, addr + len) if that range lies inside one region. */
    uint8_t *map(uint64_t addr, std::size_t len) const;
};
/* The bus memory of `board`, fetched from its switch and mapped on first use;
 * nullptr with errno when the board cannot be reached. */
std::shared_ptr<BusMap> bus_of(const std::string &board, int chip);
/* Forgets this process's mapping of `board` (the Board living here went away);
 * descriptors that still use it keep it until they are closed. */
void bus_forget(const std::string &board);
/* Takes or gives back the bus cache's lock around a fork (see faults::hold_for_fork). */
void bus_hold_for_fork(bool hold);

/* One end of a conversation as its holder (an mcc descriptor or a Peer) sees it. */
struct ConvEnd {
    int fd = -1;
    std::atomic<int32_t> *in = nullptr;  // messages waiting to be read at this end
    std::atomic<int32_t> *out = nullptr; // messages waiting at the far end
    const std::atomic<uint32_t> *limit = nullptr;
    std::shared_ptr<BusMap> bus; // keeps the counts mapped
};
/* Asks the switch (over conn, as `chip`) for the end of conversation (target, port).
 * The end's descriptor is close-on-exec and non-blocking. False with errno. */
bool conv_connect(int conn, const std::string &board, int chip, int target, int port, ConvEnd &end,
                  bool for_peer = false);
/* Sends one message; -1 with EAGAIN when the far end already has the queue limit waiting.
 * When the socket's buffer is full, the send waits for room as long as far_alive (if given)
 * says the far chip is still there, and fails with EAGAIN otherwise. */
ssize_t conv_send(const ConvEnd &c, const void *buf, std::size_t len, const std::function<bool()> &far_alive = nullptr);
/* Counts one message as taken at this end. */
void conv_took(const ConvEnd &c);

} // namespace zkboard::detail

#endif
