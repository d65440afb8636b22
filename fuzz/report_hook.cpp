/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The library's fixed reports in the fuzz build. The error line prints as in
 * the library. The assertion report, which ends the process in the library,
 * is thrown here instead, so that a target can tell a process ending as the
 * interface says from a real crash (which the sanitizers and libFuzzer see as
 * a crash) and go on with the next input.
 */
#include <cstdio>
#include <cstdlib>

#include "harness.h"
#include "zk_report.h"

namespace zk {

void AssertFail(const char *func, int line, const char *cond)
{
    if (func == nullptr || cond == nullptr || line <= 0)
        standin::Fail("assertion report without a function, line or condition");
    std::printf("\nASSERT at:\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n", func, line, cond);
    throw zkfuzz::Report{func, cond};
}

void ErrLine(uint32_t code, const char *func, int line)
{
    std::printf("\33[0;31mSample Pciv err:%x,Func:%s,Line:%d\33[0;39m\n", code, func, line);
}

} // namespace zk
