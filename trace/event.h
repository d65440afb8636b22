/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * One traced call as both forms of a trace show it: the event record, its text
 * line and its JSON line, and the reading of a JSON line back into the record
 * (zktrace show). The text line is a function of the record alone, so a JSON
 * trace printed as text is the same text that the layer would have written.
 *
 * Everything here formats into the caller's fixed buffer: no allocation, no
 * locale, no stdio, so the preload layer may use it from any thread and from
 * a signal handler.
 */
#ifndef ZKTRACE_EVENT_H
#define ZKTRACE_EVENT_H

#include <cstddef>
#include <cstdint>

namespace zktrace {

/* A piece of text that is not necessarily terminated. */
struct Str {
    const char *p = "";
    std::size_t n = 0;
    constexpr Str() = default;
    constexpr Str(const char *s, std::size_t len) : p(s), n(len) {}
    constexpr Str(const char *s) : p(s), n(0) // NOLINT: literals and names convert
    {
        while (s[n])
            n++;
    }
    bool operator==(Str o) const;
};

/* A number (decimal in both forms), text (a JSON string; in the text form as it
 * is, control characters escaped) or a list (str holds "[a,b,...]", written as it
 * is in both forms: a JSON array). */
struct Value {
    bool is_num = true;
    int64_t num = 0;
    Str str;
    bool is_list = false;
};

struct Field {
    Str key;
    Value v;
};

constexpr int kMaxFields = 40;

struct Event {
    int64_t time_us = 0; // wall clock, microseconds since the epoch
    int64_t tid = 0;
    Str dev;         // mcc, pcie_dma or pciv
    int64_t fd = -1; // -1 for an open
    Str call;        // open, close, read, write, ioctl, mmap
    Str what;        // request or message type by name, the path of an open
    Field fields[kMaxFields];
    int nfields = 0;
    Value ret;
    int64_t err = 0;         // errno when the call failed, else 0
    Str err_name;            // its symbolic name
    bool unfinished = false; // still in progress when the program ended: no result

    void add(Str key, int64_t num);
    void add(Str key, Str text);
    void add_list(Str key, Str list);
};

/* Appends to a fixed buffer; what does not fit is cut off, the end marked by "...". */
class Out {
public:
    Out(char *buf, std::size_t cap) : buf_(buf), cap_(cap) {}
    void put(char c);
    void put(Str s);
    void dec(int64_t v);
    void hex(uint64_t v); // 0x...
    void two(unsigned v); // two decimal digits
    void json_str(Str s);
    /* Text for a terminal: control characters and bytes from 0x7f as \xHH. */
    void text_str(Str s);
    std::size_t size() const { return n_; }
    bool cut() const { return cut_; }
    /* Ends the line: a newline, and "..." before it if something was cut. */
    std::size_t finish_line();

private:
    char *buf_;
    std::size_t cap_;
    std::size_t n_ = 0;
    bool cut_ = false;
};

/* The text line of an event, with its newline; its length. */
std::size_t format_text(const Event &e, char *buf, std::size_t cap);
/* The JSON line of an event, with its newline; its length. */
std::size_t format_json(const Event &e, char *buf, std::size_t cap);
/* Reads one JSON line (without its newline) into e. Strings are unescaped in place,
 * so e points into line afterwards. False if the line is not an event. */
bool parse_json(char *line, std::size_t len, Event &e);

} // namespace zktrace

#endif // ZKTRACE_EVENT_H
