/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The one mark of what libzkboard.so exports: the preloaded libc entry points,
 * the fault injection (C) and the board's test API (C++). Everything else in
 * the library is hidden.
 */
#ifndef ZKBOARD_API_H
#define ZKBOARD_API_H

#define ZKB_API __attribute__((visibility("default")))

#endif /* ZKBOARD_API_H */
