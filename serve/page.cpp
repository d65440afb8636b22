/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The page: page.html's text with each camera's part filled in. */
#include "page.h"

#include <glib.h>

extern "C" {
// page.html, embedded by embed.cmake.
extern const unsigned char zk_page_html[];
extern const unsigned long zk_page_html_size;
}

namespace zkserve {
namespace {

constexpr char kStart[] = "<!DOCTYPE html>";
constexpr char kEach[] = "<!-- each camera -->\n";
constexpr char kEnd[] = "<!-- end -->\n";

std::string Escape(const std::string &text)
{
    gchar *e = g_markup_escape_text(text.c_str(), -1);
    std::string out = e;
    g_free(e);
    return out;
}

/* The text with every {{name}} in it replaced by the value. */
std::string Fill(std::string text, const std::string &name, const std::string &value)
{
    const std::string key = "{{" + name + "}}";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
    return text;
}

} // namespace

std::string PageHtml(const Options &o, const std::function<std::string(int camera)> &rtsp_url)
{
    const std::string page(reinterpret_cast<const char *>(zk_page_html), zk_page_html_size);
    // The build's page has each of these once, in this order.
    const size_t start = page.find(kStart), each = page.find(kEach, start), end = page.find(kEnd, each);
    const std::string camera = page.substr(each + sizeof kEach - 1, end - each - (sizeof kEach - 1));
    std::string html = page.substr(start, each - start);
    for (int c : o.cameras) {
        std::string part = camera;
        part = Fill(part, "camera", std::to_string(c));
        part = Fill(part, "width", std::to_string(o.width));
        part = Fill(part, "height", std::to_string(o.height));
        part = Fill(part, "fps", std::to_string(o.fps));
        part = Fill(part, "whep", WebrtcServed(o) ? " data-whep=\"/cam" + std::to_string(c) + "/whep\"" : "");
        html += Fill(part, "rtsp_url", Escape(rtsp_url ? rtsp_url(c) : ""));
    }
    return html + page.substr(end + sizeof kEnd - 1);
}

} // namespace zkserve
