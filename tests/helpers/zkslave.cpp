/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Report matchers and the served library call of the library tests. */
#include "zkslave.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <tuple>

#include "zktest.h"

namespace zktest {

using namespace std::chrono_literals;

// Formats text, matches two fixed report shapes in captured output, and runs one library call
// against a scripted slave. Both matchers build the text that stands before and after a line
// number and let Digits measure the number between them, so the source line may change freely.
// Serve makes the call on a second thread under CaptureStdout while the calling thread takes the
// requests and answers them in order.
std::string Fmt(const char *fmt, ...)
{
    // Longer text is cut to 2047 characters and the terminator.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

namespace {

/* Length of a run of decimal digits at `pos` (0 if none). */
size_t Digits(const std::string &s, size_t pos)
{
    size_t n = 0;
    while (pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9')
        n++;
    return n;
}

} // namespace

testing::AssertionResult EndsWithReport(const std::string &out, const std::string &func, const std::string &cond)
{
    const std::string head = "\nASSERT at:\n  >Function : " + func + "\n  >Line No. : ";
    const std::string tail = "\n  >Condition: " + cond + "\n";
    // rfind picks the last report in the output. The compare below runs to the end of the string,
    // so even one byte after the report fails the match.
    size_t at = out.rfind(head);
    if (at != std::string::npos) {
        size_t digits = Digits(out, at + head.size());
        if (digits > 0 && out.compare(at + head.size() + digits, std::string::npos, tail) == 0)
            return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "expected the report of " << func << " for \"" << cond
                                       << "\" at the end of:\n"
                                       << out;
}

testing::AssertionResult HasErrLine(const std::string &out, uint32_t code, const std::string &func)
{
    const std::string head = Fmt("\33[0;31mSample Pciv err:%x,Func:%s,Line:", code, func.c_str());
    const std::string tail = "\33[0;39m\n";
    int found = 0;
    for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        size_t digits = Digits(out, at + head.size());
        if (digits > 0 && out.compare(at + head.size() + digits, tail.size(), tail) == 0)
            found++;
    }
    if (found == 1)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << found << " error lines " << code << "/" << func << " in:\n" << out;
}

Exchange Serve(zkboard::Peer &ctrl, const std::function<int32_t()> &call, const std::vector<Answer> &answers)
{
    Exchange ex;
    // CaptureStdout redirects descriptor 1 of the whole process, so whatever this thread prints to
    // it during the call ends up in ex.out too.
    auto done = std::async(std::launch::async, [&] {
        int32_t ret = 0;
        std::string out = CaptureStdout([&] { ret = call(); });
        return std::make_pair(ret, out);
    });
    for (const auto &answer : answers) {
        auto req = ctrl.receive(3000ms);
        if (!req) {
            ADD_FAILURE() << "the slave got no request";
            break;
        }
        ex.requests.push_back(*req);
        ctrl.send(answer(*req));
    }
    // get() would wait without limit, and so would the destructor of a future made by std::async.
    // Hence the bounded wait first.
    if (done.wait_for(5s) != std::future_status::ready) {
        /* A thread stuck polling cannot be taken back; end loudly rather than hang. */
        std::fprintf(stderr, "library call did not return after the slave answered\n");
        std::abort();
    }
    std::tie(ex.ret, ex.out) = done.get();
    return ex;
}

} // namespace zktest
