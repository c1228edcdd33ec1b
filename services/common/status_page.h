// The worker's status page: one self-contained HTML document (no scripts,
// styles or images from elsewhere, so it works on an isolated network) with
// a row per owned partition and its rate over the last minute drawn as an
// inline SVG line. It refreshes itself every few seconds.
#pragma once

#include "metrics.h"

#include <string>
#include <vector>

namespace kvs {

struct StatusPartition {
    const PartitionCounters *counters;
    const RateHistory *history;
};

// title is shown as it is after HTML escaping.
std::string render_status_page(const std::string &title, const std::vector<StatusPartition> &partitions);

// Points of an SVG polyline for the values, scaled into width x height
// (the largest value at the top; all zeros along the bottom).
std::string svg_points(const std::vector<double> &values, double width, double height, double max_value);

}  // namespace kvs
