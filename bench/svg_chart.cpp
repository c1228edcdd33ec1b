/*
 * Builds an SVG bar chart as one string: a title, then three side-by-side panels (bytes, send ns,
 * receive ns), each scaled to its own largest value, then the row labels at the left. The value
 * lambda picks a row's number for a panel. The buffer b holds each formatted fragment before it is
 * appended, so its contents only matter until the next append.
 */
#include "svg_chart.h"

#include <algorithm>
#include <cstdio>

namespace kvbench {
namespace {

std::string xml_escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        if (c == '&') o += "&amp;";
        else if (c == '<') o += "&lt;";
        else if (c == '>') o += "&gt;";
        else if (c == '"') o += "&quot;";
        else o += c;
    }
    return o;
}

std::string num(double v) {
    char b[32];
    // Values below 10 keep one decimal and larger ones none, e.g. 3.5 gives "3.5" and 42.6 gives
    // "43".
    std::snprintf(b, sizeof b, v < 10 ? "%.1f" : "%.0f", v);
    return b;
}

}  // namespace

std::string svg_chart(const std::string& title, const std::vector<ChartRow>& rows) {
    constexpr int kLabelW = 230, kPanelW = 250, kBarMax = 180, kRowH = 22, kTop = 62, kLeft = 10;
    // With the constants this is 10 + 230 + 750 + 10 = 1000 pixels.
    const int width = kLeft + kLabelW + 3 * kPanelW + 10;
    const int height = kTop + kRowH * int(rows.size()) + 16;
    const char* panels[] = {"wire bytes per reading", "send CPU ns per reading", "receive CPU ns per reading"};
    auto value = [](const ChartRow& r, int p) { return p == 0 ? r.bytes : p == 1 ? r.send_ns : r.recv_ns; };

    std::string s;
    char b[512];
    // The doubled percent signs print a literal "100%" through snprintf.
    std::snprintf(b, sizeof b,
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
                  "font-family=\"sans-serif\" font-size=\"12\">\n"
                  "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
                  width, height, width, height);
    s += b;
    s += "<text x=\"" + std::to_string(kLeft) + "\" y=\"20\" font-size=\"14\" font-weight=\"bold\">" +
         xml_escaped(title) + "</text>\n";
    for (int p = 0; p < 3; ++p) {
        double max = 0;
        for (const ChartRow& r : rows) max = std::max(max, value(r, p));
        const int x0 = kLeft + kLabelW + p * kPanelW;
        std::snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\" font-weight=\"bold\">%s</text>\n", x0, kTop - 14,
                      panels[p]);
        s += b;
        std::snprintf(b, sizeof b, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#888\"/>\n", x0, kTop - 6,
                      x0, kTop + kRowH * int(rows.size()));
        s += b;
        for (size_t i = 0; i < rows.size(); ++i) {
            const double v = value(rows[i], p);
            // Scales to the panel maximum and rounds: with max 200 and v 50, 50/200*180 + 0.5
            // gives 45. Zero values still get a 1-pixel bar, and so does every row of an all-zero
            // panel.
            const int w = max > 0 ? std::max(1, int(v / max * kBarMax + 0.5)) : 1;
            const int y = kTop + kRowH * int(i);
            std::snprintf(b, sizeof b,
                          "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>"
                          "<text x=\"%d\" y=\"%d\">%s</text>\n",
                          x0, y, w, kRowH - 6, rows[i].ours ? "#2b6cb0" : "#a0aec0", x0 + w + 4, y + kRowH - 10,
                          num(v).c_str());
            s += b;
        }
    }
    // Each label uses the same baseline as its row's bar text.
    for (size_t i = 0; i < rows.size(); ++i) {
        std::snprintf(b, sizeof b, "<text x=\"%d\" y=\"%d\">", kLeft, kTop + kRowH * int(i) + kRowH - 10);
        s += b;
        s += xml_escaped(rows[i].label) + "</text>\n";
    }
    s += "</svg>\n";
    return s;
}

}  // namespace kvbench
