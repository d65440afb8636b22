/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The page of the HTTP side: page.html, held in the program since its build,
 * with each camera's part filled in.
 */
#ifndef ZK_SERVE_PAGE_H
#define ZK_SERVE_PAGE_H

#include <functional>
#include <string>

#include "options.h"

namespace zkserve {

/* The page for the cameras served, each with its RTSP URL as the browser's
 * host name gives it. */
std::string PageHtml(const Options &o, const std::function<std::string(int camera)> &rtsp_url);

} // namespace zkserve

#endif
