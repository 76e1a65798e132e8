#include "scan/out/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double WIDTH = 900, HEIGHT = 420;
constexpr double LEFT = 60, RIGHT = 20, TOP = 40, BOTTOM = 50;

std::string NUM(double V) {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.1f", V);
  return buf.data();
}

struct Marker {
  double NOMINAL;  // in nominal samples
  const char* LABEL;
  const char* COLOUR;
  bool DASHED;
};

}  // namespace

std::string HISTOGRAM_SVG(const PeriodHistogram& H) {
  // Thresholds at the mean speed of the blocks found; nominal speed if none.
  double unit_us = H.BLOCKS > 0 ? H.UNIT_US_SUM / static_cast<double>(H.BLOCKS) : 1e6 / SAMPLE_RATE;
  std::size_t last = 0;
  std::uint64_t peak = 1;
  for (std::size_t i = 0; i < H.COUNT.size(); ++i) {
    if (H.COUNT[i] > 0) last = i;
    peak = std::max(peak, H.COUNT[i]);
  }
  double max_us = std::max(static_cast<double>(last + 1) * PeriodHistogram::BIN_US,
                           NOMINAL_SYN * unit_us * 1.25);
  max_us = std::ceil(max_us / 100) * 100;
  double plot_w = WIDTH - LEFT - RIGHT, plot_h = HEIGHT - TOP - BOTTOM;
  auto x_of = [&](double us) { return LEFT + us / max_us * plot_w; };
  // Counts on a logarithmic scale: the lead dwarfs everything else.
  double log_peak = std::log10(static_cast<double>(peak) + 1);
  auto y_of = [&](std::uint64_t n) {
    return TOP + plot_h - std::log10(static_cast<double>(n) + 1) / log_peak * plot_h;
  };

  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + NUM(WIDTH) +
                  "\" height=\"" + NUM(HEIGHT) + "\" viewBox=\"0 0 " + NUM(WIDTH) + " " +
                  NUM(HEIGHT) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + NUM(LEFT) + "\" y=\"22\" font-size=\"15\">Measured period lengths (" +
       "speed " + NUM(100 * 1e6 / SAMPLE_RATE / unit_us) + " % of nominal)</text>\n";
  s += "<g fill=\"steelblue\">\n";
  for (std::size_t i = 0; i <= last; ++i) {
    if (H.COUNT[i] == 0) continue;
    double x0 = x_of(static_cast<double>(i) * PeriodHistogram::BIN_US);
    double x1 = x_of(static_cast<double>(i + 1) * PeriodHistogram::BIN_US);
    double y = y_of(H.COUNT[i]);
    s += "<rect x=\"" + NUM(x0) + "\" y=\"" + NUM(y) + "\" width=\"" + NUM(std::max(x1 - x0, 0.5)) +
         "\" height=\"" + NUM(TOP + plot_h - y) + "\"><title>" +
         NUM(static_cast<double>(i) * PeriodHistogram::BIN_US) +
         " us: " + std::to_string(H.COUNT[i]) + "</title></rect>\n";
  }
  s += "</g>\n";
  // Axes and ticks.
  s += "<g stroke=\"black\"><line x1=\"" + NUM(LEFT) + "\" y1=\"" + NUM(TOP + plot_h) + "\" x2=\"" +
       NUM(LEFT + plot_w) + "\" y2=\"" + NUM(TOP + plot_h) + "\"/><line x1=\"" + NUM(LEFT) +
       "\" y1=\"" + NUM(TOP) + "\" x2=\"" + NUM(LEFT) + "\" y2=\"" + NUM(TOP + plot_h) +
       "\"/></g>\n";
  for (double us = 0; us <= max_us; us += 100) {
    s += "<text x=\"" + NUM(x_of(us)) + "\" y=\"" + NUM(TOP + plot_h + 16) +
         "\" text-anchor=\"middle\">" + NUM(us).substr(0, NUM(us).size() - 2) + "</text>\n";
  }
  s += "<text x=\"" + NUM(LEFT + plot_w / 2) + "\" y=\"" + NUM(HEIGHT - 10) +
       "\" text-anchor=\"middle\">period (microseconds)</text>\n";
  s += "<text x=\"14\" y=\"" + NUM(TOP + plot_h / 2) + "\" transform=\"rotate(-90 14 " +
       NUM(TOP + plot_h / 2) + ")\" text-anchor=\"middle\">count (log scale, peak " +
       std::to_string(peak) + ")</text>\n";
  const std::vector<Marker> markers = {
      {BIT_MIN, "shortest bit", "gray", true}, {NOMINAL_BT1, "1 bit", "green", false},
      {NOMINAL_PRE, "lead", "green", false},   {BIT_THRESHOLD, "1 | 0 threshold", "red", true},
      {NOMINAL_BT0, "0 bit", "green", false},  {BIT_MAX, "longest bit / sync", "red", true},
      {NOMINAL_SYN, "sync", "green", false},
  };
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const Marker& m = markers[i];
    double x = x_of(m.NOMINAL * unit_us);
    s += "<line x1=\"" + NUM(x) + "\" y1=\"" + NUM(TOP) + "\" x2=\"" + NUM(x) + "\" y2=\"" +
         NUM(TOP + plot_h) + "\" stroke=\"" + m.COLOUR + "\"" +
         (m.DASHED ? " stroke-dasharray=\"6 4\"" : " stroke-opacity=\"0.5\"") + "/>\n";
    s += "<text x=\"" + NUM(x + 3) + "\" y=\"" + NUM(TOP + 12 + 14 * static_cast<double>(i % 4)) +
         "\" fill=\"" + m.COLOUR + "\">" + m.LABEL + " " + NUM(m.NOMINAL * unit_us) + "</text>\n";
  }
  s += "</svg>\n";
  return s;
}
