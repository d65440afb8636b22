/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The text and JSON lines of an event, and the reading of a JSON line.
 *
 * Text line:
 *   HH:MM:SS.uuuuuu [TID] DEV#FD CALL WHAT KEY=VALUE ... = RESULT [ERRNO]
 * (UTC; DEV alone for an open, which has no descriptor yet; WHAT left out when empty;
 * keys that begin with '_', a recording's data for a replay, left out; a call still
 * in progress when the program ended ends "= ? <unfinished ...>")
 * JSON line, keys in this order:
 *   {"time_us":N,"tid":N,"dev":"..","fd":N,"call":"..","what":"..",
 *    "args":{"KEY":N or ".." or [N,...],...},"ret":N or "..","errno":N[,"error":".."]
 *    [,"unfinished":1]}
 */
#include "event.h"

namespace zktrace {

bool Str::operator==(Str o) const
{
    if (n != o.n)
        return false;
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != o.p[i])
            return false;
    return true;
}

void Event::add(Str key, int64_t num)
{
    if (nfields < kMaxFields)
        fields[nfields++] = Field{key, Value{true, num, Str()}};
}

void Event::add(Str key, Str text)
{
    if (nfields < kMaxFields)
        fields[nfields++] = Field{key, Value{false, 0, text}};
}

void Event::add_list(Str key, Str list)
{
    if (nfields < kMaxFields)
        fields[nfields++] = Field{key, Value{false, 0, list, true}};
}

// Room kept back for the "...\n" of a cut line.
constexpr std::size_t kTail = 4;

void Out::put(char c)
{
    if (n_ + kTail < cap_)
        buf_[n_++] = c;
    else
        cut_ = true;
}

void Out::put(Str s)
{
    for (std::size_t i = 0; i < s.n; i++)
        put(s.p[i]);
}

void Out::dec(int64_t v)
{
    char tmp[24];
    int i = 0;
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    do {
        tmp[i++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        put('-');
    while (i)
        put(tmp[--i]);
}

void Out::hex(uint64_t v)
{
    put('0');
    put('x');
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xf) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        put("0123456789abcdef"[(v >> shift) & 0xf]);
}

void Out::two(unsigned v)
{
    put(static_cast<char>('0' + v / 10 % 10));
    put(static_cast<char>('0' + v % 10));
}

void Out::json_str(Str s)
{
    put('"');
    for (std::size_t i = 0; i < s.n; i++) {
        unsigned char c = static_cast<unsigned char>(s.p[i]);
        if (c == '"' || c == '\\') {
            put('\\');
            put(static_cast<char>(c));
        } else if (c < 0x20) {
            put(Str("\\u00", 4));
            put("0123456789abcdef"[c >> 4]);
            put("0123456789abcdef"[c & 0xf]);
        } else {
            put(static_cast<char>(c));
        }
    }
    put('"');
}

void Out::text_str(Str s)
{
    for (std::size_t i = 0; i < s.n; i++) {
        unsigned char c = static_cast<unsigned char>(s.p[i]);
        if (c < 0x20 || c >= 0x7f) {
            put('\\');
            put('x');
            put("0123456789abcdef"[c >> 4]);
            put("0123456789abcdef"[c & 0xf]);
        } else {
            put(static_cast<char>(c));
        }
    }
}

std::size_t Out::finish_line()
{
    if (cut_) {
        buf_[n_++] = '.';
        buf_[n_++] = '.';
        buf_[n_++] = '.';
    }
    buf_[n_++] = '\n';
    return n_;
}

namespace {

void text_value(Out &o, const Value &v)
{
    if (v.is_num)
        o.dec(v.num);
    else
        o.text_str(v.str);
}

void json_value(Out &o, const Value &v)
{
    if (v.is_num)
        o.dec(v.num);
    else if (v.is_list)
        o.put(v.str);
    else
        o.json_str(v.str);
}

} // namespace

std::size_t format_text(const Event &e, char *buf, std::size_t cap)
{
    Out o(buf, cap);
    int64_t s = e.time_us / 1000000;
    int64_t us = e.time_us % 1000000;
    unsigned day = static_cast<unsigned>(s % 86400);
    o.two(day / 3600);
    o.put(':');
    o.two(day / 60 % 60);
    o.put(':');
    o.two(day % 60);
    o.put('.');
    for (int64_t d = 100000; d > 0; d /= 10)
        o.put(static_cast<char>('0' + us / d % 10));
    o.put(Str(" [", 2));
    o.dec(e.tid);
    o.put(Str("] ", 2));
    o.text_str(e.dev);
    if (e.fd >= 0) {
        o.put('#');
        o.dec(e.fd);
    }
    o.put(' ');
    o.text_str(e.call);
    if (e.what.n) {
        o.put(' ');
        o.text_str(e.what);
    }
    for (int i = 0; i < e.nfields; i++) {
        // What only a replay needs is left to the JSON form.
        if (e.fields[i].key.n && e.fields[i].key.p[0] == '_')
            continue;
        o.put(' ');
        o.text_str(e.fields[i].key);
        o.put('=');
        text_value(o, e.fields[i].v);
    }
    o.put(Str(" = ", 3));
    text_value(o, e.ret);
    if (e.err) {
        o.put(' ');
        if (e.err_name.n)
            o.text_str(e.err_name);
        else
            o.dec(e.err);
    }
    if (e.unfinished)
        o.put(Str(" <unfinished ...>"));
    return o.finish_line();
}

std::size_t format_json(const Event &e, char *buf, std::size_t cap)
{
    Out o(buf, cap);
    o.put(Str("{\"time_us\":"));
    o.dec(e.time_us);
    o.put(Str(",\"tid\":"));
    o.dec(e.tid);
    o.put(Str(",\"dev\":"));
    o.json_str(e.dev);
    o.put(Str(",\"fd\":"));
    o.dec(e.fd);
    o.put(Str(",\"call\":"));
    o.json_str(e.call);
    o.put(Str(",\"what\":"));
    o.json_str(e.what);
    o.put(Str(",\"args\":{"));
    for (int i = 0; i < e.nfields; i++) {
        if (i)
            o.put(',');
        o.json_str(e.fields[i].key);
        o.put(':');
        json_value(o, e.fields[i].v);
    }
    o.put(Str("},\"ret\":"));
    json_value(o, e.ret);
    o.put(Str(",\"errno\":"));
    o.dec(e.err);
    if (e.err) {
        o.put(Str(",\"error\":"));
        o.json_str(e.err_name);
    }
    if (e.unfinished)
        o.put(Str(",\"unfinished\":1"));
    o.put('}');
    if (o.cut()) {
        // A cut JSON line could not be read back; say so in a line that can.
        Out w(buf, cap);
        w.put(Str("{\"time_us\":"));
        w.dec(e.time_us);
        w.put(Str(",\"tid\":"));
        w.dec(e.tid);
        w.put(Str(",\"dev\":"));
        w.json_str(e.dev);
        w.put(Str(",\"fd\":"));
        w.dec(e.fd);
        w.put(Str(",\"call\":"));
        w.json_str(e.call);
        w.put(Str(",\"what\":"));
        w.json_str(e.what);
        w.put(Str(",\"args\":{\"cut\":1},\"ret\":"));
        json_value(w, e.ret);
        w.put(Str(",\"errno\":"));
        w.dec(e.err);
        if (e.unfinished)
            w.put(Str(",\"unfinished\":1"));
        w.put('}');
        return w.finish_line();
    }
    return o.finish_line();
}

/* ---- reading a JSON line: only the shape that format_json writes ---- */

namespace {

struct Reader {
    char *p;
    char *end;

    void ws()
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\r'))
            p++;
    }
    bool eat(char c)
    {
        ws();
        if (p < end && *p == c) {
            p++;
            return true;
        }
        return false;
    }
    static int hexdigit(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    // Unescapes in place: the text shrinks, never grows.
    bool string(Str &out)
    {
        if (!eat('"'))
            return false;
        char *w = p;
        char *start = p;
        while (p < end && *p != '"') {
            if (*p != '\\') {
                *w++ = *p++;
                continue;
            }
            if (++p >= end)
                return false;
            char c = *p++;
            if (c == 'u') {
                if (end - p < 4)
                    return false;
                int v = 0;
                for (int i = 0; i < 4; i++) {
                    int d = hexdigit(*p++);
                    if (d < 0)
                        return false;
                    v = v * 16 + d;
                }
                if (v > 0x7f)
                    return false; // the writer escapes control characters only
                *w++ = static_cast<char>(v);
            } else if (c == 'n') {
                *w++ = '\n';
            } else if (c == 't') {
                *w++ = '\t';
            } else if (c == '"' || c == '\\' || c == '/') {
                *w++ = c;
            } else {
                return false;
            }
        }
        if (p >= end)
            return false;
        p++;
        out = Str(start, static_cast<std::size_t>(w - start));
        return true;
    }
    bool number(int64_t &out)
    {
        ws();
        bool neg = p < end && *p == '-';
        if (neg)
            p++;
        if (p >= end || *p < '0' || *p > '9')
            return false;
        uint64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9')
            v = v * 10 + static_cast<uint64_t>(*p++ - '0');
        out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
        return true;
    }
    // A list of numbers, kept as its text: "[" number ("," number)* "]" or "[]".
    bool list(Str &out)
    {
        if (!eat('['))
            return false;
        char *start = p - 1;
        if (!eat(']')) {
            do {
                int64_t n = 0;
                if (!number(n))
                    return false;
            } while (eat(','));
            if (!eat(']'))
                return false;
        }
        out = Str(start, static_cast<std::size_t>(p - start));
        // As the writer makes them: no blanks, shown as they are in the text form.
        for (std::size_t i = 0; i < out.n; i++)
            if (out.p[i] == ' ' || out.p[i] == '\t' || out.p[i] == '\r')
                return false;
        return true;
    }
    bool value(Value &v)
    {
        ws();
        if (p < end && *p == '"') {
            v.is_num = false;
            return string(v.str);
        }
        if (p < end && *p == '[') {
            v.is_num = false;
            v.is_list = true;
            return list(v.str);
        }
        v.is_num = true;
        return number(v.num);
    }
};

} // namespace

bool parse_json(char *line, std::size_t len, Event &e)
{
    e = Event();
    Reader r{line, line + len};
    if (!r.eat('{'))
        return false;
    bool seen_time = false, seen_call = false;
    if (r.eat('}'))
        return false;
    do {
        Str key;
        if (!r.string(key) || !r.eat(':'))
            return false;
        if (key == "args") {
            if (!r.eat('{'))
                return false;
            if (!r.eat('}')) {
                do {
                    Str k;
                    Value v;
                    if (!r.string(k) || !r.eat(':') || !r.value(v))
                        return false;
                    if (e.nfields < kMaxFields)
                        e.fields[e.nfields++] = Field{k, v};
                } while (r.eat(','));
                if (!r.eat('}'))
                    return false;
            }
            continue;
        }
        Value v;
        if (!r.value(v))
            return false;
        auto num = [&](int64_t &dst) {
            if (!v.is_num)
                return false;
            dst = v.num;
            return true;
        };
        auto str = [&](Str &dst) {
            if (v.is_num)
                return false;
            dst = v.str;
            return true;
        };
        bool ok = true;
        if (key == "time_us")
            ok = seen_time = num(e.time_us);
        else if (key == "tid")
            ok = num(e.tid);
        else if (key == "dev")
            ok = str(e.dev);
        else if (key == "fd")
            ok = num(e.fd);
        else if (key == "call")
            ok = seen_call = str(e.call);
        else if (key == "what")
            ok = str(e.what);
        else if (key == "ret")
            e.ret = v;
        else if (key == "errno")
            ok = num(e.err);
        else if (key == "error")
            ok = str(e.err_name);
        else if (key == "unfinished") {
            int64_t u = 0;
            ok = num(u);
            e.unfinished = u != 0;
        }
        // Keys of a later version are passed over.
        if (!ok)
            return false;
    } while (r.eat(','));
    if (!r.eat('}'))
        return false;
    r.ws();
    return r.p == r.end && seen_time && seen_call;
}

} // namespace zktrace
