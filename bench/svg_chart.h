// A small bar chart of the comparison as SVG text, written by the program
// itself: one row per format, three panels (wire bytes per reading, send
// CPU per reading, receive CPU per reading), each scaled to its own
// largest bar.
#pragma once

#include <string>
#include <vector>

namespace kvbench {

struct ChartRow {
    std::string label;
    double bytes = 0, send_ns = 0, recv_ns = 0;
    bool ours = false;  // drawn in the library's colour
};

std::string svg_chart(const std::string& title, const std::vector<ChartRow>& rows);

}  // namespace kvbench
