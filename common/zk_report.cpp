/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The assertion report and the error line. */
#include "zk_report.h"

#include <cstdio>
#include <unistd.h>

namespace zk {

void AssertFail(const char *func, int line, const char *cond)
{
    std::printf("\nASSERT at:\n  >Function : %s\n  >Line No. : %d\n  >Condition: %s\n", func, line, cond);
    std::fflush(stdout);
    _exit(-1);
}

void ErrLine(uint32_t code, const char *func, int line)
{
    std::printf("\33[0;31mSample Pciv err:%x,Func:%s,Line:%d\33[0;39m\n", code, func, line);
}

} // namespace zk
