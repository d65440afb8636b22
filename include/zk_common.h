/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * What every public header of the library shares: the mark of an exported
 * name and a static assertion that works in C and C++.
 */
#ifndef ZK_COMMON_H
#define ZK_COMMON_H

/* An exported name of libzkpciv.so; everything else in the library is hidden.
 * A build that links the library's code into one program may define it empty. */
#ifndef ZK_API
#define ZK_API __attribute__((visibility("default")))
#endif

/* Record layouts are checked where they are declared, in C and in C++. */
#ifdef __cplusplus
#define ZK_STATIC_ASSERT static_assert
#else
#define ZK_STATIC_ASSERT _Static_assert
#endif

#endif /* ZK_COMMON_H */
