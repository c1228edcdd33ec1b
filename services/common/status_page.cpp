/*
 * Renders the worker status page as one HTML string. Per-partition rate histories are summed into
 * a whole-worker line drawn with svg_points. A table row per partition shows its counters and its
 * own sparkline. Counters are atomics read one at a time, so a row is separate readings, not one
 * snapshot.
 */
#include "status_page.h"

#include <algorithm>
#include <cstdio>

namespace kvs {

// Escapes the four characters that matter in text and double-quoted attributes; single quotes pass
// through.
static std::string escape_html(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string svg_points(const std::vector<double> &values, double width, double height, double max_value) {
    std::string out;
    if (values.empty()) return out;
    // Points spread over the full width: 3 values in width 600 sit at x 0, 300 and 600. A single
    // value gets step 0 and sits at x 0.
    const double step = values.size() > 1 ? width / static_cast<double>(values.size() - 1) : 0;
    char buf[64];
    for (size_t i = 0; i < values.size(); ++i) {
        // y is flipped so max_value is at the top: a value of 5 with max 10 and height 116 gives y
        // 58.0. A max of 0 puts every point on the bottom, and values above max go above the top.
        const double y = max_value > 0 ? height - values[i] / max_value * height : height;
        std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", i ? " " : "", step * static_cast<double>(i), y);
        out += buf;
    }
    return out;
}

static std::string fmt_rate(double r) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", r);
    return buf;
}

std::string render_status_page(const std::string &title, const std::vector<StatusPartition> &partitions) {
    // The whole worker's rate: the partitions' histories added up second by second.
    std::vector<std::vector<double>> histories;
    size_t longest = 0;
    for (const auto &p : partitions) {
        // Each history is fetched once, so the total line and the rows draw the same data.
        histories.push_back(p.history->rates());
        longest = std::max(longest, histories.back().size());
    }
    std::vector<double> total(longest, 0.0);
    for (const auto &h : histories)
        for (size_t i = 0; i < h.size(); ++i) total[longest - h.size() + i] += h[i];
    // The peak is 0 with no partitions or no history, which draws the line along the bottom.
    const double peak = total.empty() ? 0 : *std::max_element(total.begin(), total.end());

    std::string html;
    html.reserve(4096 + partitions.size() * 1024);
    html += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<meta http-equiv=\"refresh\" content=\"2\"><title>";
    html += escape_html(title);
    html += "</title><style>"
            "body{font:14px sans-serif;margin:1.5em;color:#222}"
            "table{border-collapse:collapse}th,td{padding:.3em .8em;border-bottom:1px solid #ddd;text-align:right}"
            "th{background:#f3f3f3}td.down{color:#b00;font-weight:bold}"
            "svg{background:#fafafa;border:1px solid #ddd}polyline{fill:none;stroke:#1f6fb2;stroke-width:1.5}"
            "</style></head><body>\n<h1>";
    html += escape_html(title);
    html += "</h1>\n<p>Readings applied per second, whole worker, last minute (peak ";
    html += fmt_rate(peak);
    html += "/s):</p>\n<svg id=\"rate\" width=\"600\" height=\"120\" viewBox=\"0 0 600 120\" role=\"img\" "
            "aria-label=\"rate history\"><polyline points=\"";
    html += svg_points(total, 600, 116, peak);
    html += "\"/></svg>\n<table id=\"partitions\">\n<tr><th>partition</th><th>state</th><th>applied sequence</th>"
            "<th>stream last sequence</th><th>lag</th><th>readings/s (10 s)</th><th>readings</th><th>stale</th>"
            "<th>dropped</th><th>FULL requests</th><th>dead letters</th><th>save failures</th><th>last minute</th></tr>\n";
    for (size_t i = 0; i < partitions.size(); ++i) {
        const PartitionCounters &c = *partitions[i].counters;
        // The two sequences are read separately. Lag is clamped to 0 when applied is past the last
        // sequence read, so applied 105 and last 100 show 0.
        const uint64_t applied = c.applied_seq.load(), last = c.stream_last_seq.load();
        const bool up = c.running.load();
        auto cell = [&html](const char *cls, const std::string &v) {
            html += "<td class=\"";
            html += cls;
            html += "\">";
            html += v;
            html += "</td>";
        };
        html += "<tr data-partition=\"" + std::to_string(c.partition) + "\">";
        cell("partition", std::to_string(c.partition));
        html += up ? "<td class=\"state\">applying</td>" : "<td class=\"state down\">stopped</td>";
        cell("applied", std::to_string(applied));
        cell("stream_last", std::to_string(last));
        cell("lag", std::to_string(last > applied ? last - applied : 0));
        cell("rate", fmt_rate(partitions[i].history->recent_rate(10)));
        cell("readings", std::to_string(c.readings.load()));
        cell("stale", std::to_string(c.stale.load()));
        // Duplicates and late readings share one column.
        cell("dropped", std::to_string(c.duplicates.load() + c.late.load()));
        cell("full", std::to_string(c.full_requests.load()));
        cell("dead", std::to_string(c.dead_letters.load()));
        cell("failures", std::to_string(c.write_failures.load()));
        const auto &h = histories[i];
        // Each sparkline is scaled to its own peak, unlike the total graph.
        const double hp = h.empty() ? 0 : *std::max_element(h.begin(), h.end());
        html += "<td class=\"spark\"><svg width=\"120\" height=\"24\" viewBox=\"0 0 120 24\"><polyline points=\"";
        html += svg_points(h, 120, 22, hp);
        html += "\"/></svg></td></tr>\n";
    }
    html += "</table>\n<p>Metrics: <a href=\"/metrics\">/metrics</a>, health: <a href=\"/healthz\">/healthz</a></p>\n"
            "</body></html>\n";
    return html;
}

}  // namespace kvs
