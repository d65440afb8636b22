// SPDX-License-Identifier: LGPL-2.1-or-later
// The metrics' text as Prometheus reads it: families, labels and their escapes,
// values.
#include <gtest/gtest.h>

#include <cmath>

#include "metrics.h"

using namespace zkserve::metrics;

// Builds one exposition by hand and compares its whole text, so the order of calls is the order of
// lines: Family writes HELP and TYPE, and the samples after it take that family's name.
TEST(MetricsText, FamiliesLabelsAndValues)
{
    Exposition e;
    e.Family("zkcam_pictures_read_total", Type::Counter, "Pictures read\nfrom the chip, a \\ each");
    e.Sample({{"camera", "0"}}, 12345678901);
    // The value holds the three characters that need an escape in a label, quote, backslash and
    // line feed; the hyphen of bad-label, not allowed in a label name, becomes an underscore.
    e.Sample({{"camera", "say \"1\"\\\n"}, {"bad-label", "x"}}, 0);
    e.Family("zkcam_encode_seconds", Type::Summary, "Encoder time per picture");
    // The suffix goes on the sample's name only, not on HELP or TYPE.
    e.Sample({}, 0.00125, "_sum");
    e.Sample({}, 7, "_count");
    e.Family("zkcam clients", Type::Gauge, "g");
    e.Sample({}, NAN);
    e.Sample({}, INFINITY);
    EXPECT_EQ(e.Text(),
              "# HELP zkcam_pictures_read_total Pictures read\\nfrom the chip, a \\\\ each\n"
              "# TYPE zkcam_pictures_read_total counter\n"
              "zkcam_pictures_read_total{camera=\"0\"} 12345678901\n"
              "zkcam_pictures_read_total{camera=\"say \\\"1\\\"\\\\\\n\",bad_label=\"x\"} 0\n"
              "# HELP zkcam_encode_seconds Encoder time per picture\n"
              "# TYPE zkcam_encode_seconds summary\n"
              "zkcam_encode_seconds_sum 0.00125\n"
              "zkcam_encode_seconds_count 7\n"
              "# HELP zkcam_clients g\n"
              "# TYPE zkcam_clients gauge\n"
              "zkcam_clients NaN\n"
              "zkcam_clients +Inf\n");
}
