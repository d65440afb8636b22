/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's fixed failure reports, shared by every subsystem.
 *
 * ZK_ASSERT prints the assertion report with the condition's own text and
 * ends the process at once with status -1 (no exit handlers run), after
 * flushing standard output so the report survives a pipe or a file;
 * ZK_ASSERT_AS does the same with a text that the caller gives.
 * ZK_ERR_LINE prints the red error line with a code, the function and line.
 */
#ifndef ZK_REPORT_H
#define ZK_REPORT_H

#include <stdint.h>

namespace zk {

[[noreturn]] void AssertFail(const char *func, int line, const char *cond);
void ErrLine(uint32_t code, const char *func, int line);

} // namespace zk

#define ZK_ASSERT(cond) \
    do { \
        if (!(cond)) \
            ::zk::AssertFail(__FUNCTION__, __LINE__, #cond); \
    } while (0)

/* The assertion report with a condition text of the caller's own, for a check whose
 * expression is not the text to show (a shared word read through an atomic view, say). */
#define ZK_ASSERT_AS(ok, text) \
    do { \
        if (!(ok)) \
            ::zk::AssertFail(__FUNCTION__, __LINE__, text); \
    } while (0)

#define ZK_ERR_LINE(code) ::zk::ErrLine(static_cast<uint32_t>(code), __FUNCTION__, __LINE__)

#endif /* ZK_REPORT_H */
