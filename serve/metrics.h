/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The server's counters in Prometheus' text exposition format (version
 * 0.0.4): each family's HELP and TYPE, then its samples with their labels,
 * names and label values escaped as the format says.
 */
#ifndef ZK_SERVE_METRICS_H
#define ZK_SERVE_METRICS_H

#include <string>
#include <utility>
#include <vector>

namespace zkserve::metrics {

enum class Type { Counter, Gauge, Summary };

using Labels = std::vector<std::pair<std::string, std::string>>;

class Exposition {
public:
    /* Starts a family; its samples follow. A summary's samples are its
     * name_sum and name_count. */
    void Family(const std::string &name, Type type, const std::string &help);
    /* A sample of the family begun last; suffix: "", "_sum" or "_count". */
    void Sample(const Labels &labels, double value, const char *suffix = "");
    const std::string &Text() const { return text_; }

    static constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    std::string text_, family_;
};

} // namespace zkserve::metrics

#endif
