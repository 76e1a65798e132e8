#include "scan/out/histogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tapescan {

namespace {

constexpr double kWidth = 900, kHeight = 420;
constexpr double kLeft = 60, kRight = 20, kTop = 40, kBottom = 50;

std::string num(double v) {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.1f", v);
  return buf.data();
}

struct Marker {
  double nominal;  // in nominal samples
  const char* label;
  const char* colour;
  bool dashed;
};

}  // namespace

std::string histogram_svg(const PeriodHistogram& h) {
  // Thresholds at the mean speed of the blocks found; nominal speed if none.
  double unit_us = h.blocks > 0 ? h.unit_us_sum / static_cast<double>(h.blocks) : 1e6 / SAMPLE_RATE;
  std::size_t last = 0;
  std::uint64_t peak = 1;
  for (std::size_t i = 0; i < h.count.size(); ++i) {
    if (h.count[i] > 0) last = i;
    peak = std::max(peak, h.count[i]);
  }
  double max_us = std::max(static_cast<double>(last + 1) * PeriodHistogram::kBinUs,
                           kNominalSyn * unit_us * 1.25);
  max_us = std::ceil(max_us / 100) * 100;
  double plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  auto x_of = [&](double us) { return kLeft + us / max_us * plot_w; };
  // Counts on a logarithmic scale: the lead dwarfs everything else.
  double log_peak = std::log10(static_cast<double>(peak) + 1);
  auto y_of = [&](std::uint64_t n) {
    return kTop + plot_h - std::log10(static_cast<double>(n) + 1) / log_peak * plot_h;
  };

  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) +
                  "\" height=\"" + num(kHeight) + "\" viewBox=\"0 0 " + num(kWidth) + " " +
                  num(kHeight) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + num(kLeft) + "\" y=\"22\" font-size=\"15\">Measured period lengths (" +
       "speed " + num(100 * 1e6 / SAMPLE_RATE / unit_us) + " % of nominal)</text>\n";
  s += "<g fill=\"steelblue\">\n";
  for (std::size_t i = 0; i <= last; ++i) {
    if (h.count[i] == 0) continue;
    double x0 = x_of(static_cast<double>(i) * PeriodHistogram::kBinUs);
    double x1 = x_of(static_cast<double>(i + 1) * PeriodHistogram::kBinUs);
    double y = y_of(h.count[i]);
    s += "<rect x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(x1 - x0, 0.5)) +
         "\" height=\"" + num(kTop + plot_h - y) + "\"><title>" +
         num(static_cast<double>(i) * PeriodHistogram::kBinUs) +
         " us: " + std::to_string(h.count[i]) + "</title></rect>\n";
  }
  s += "</g>\n";
  // Axes and ticks.
  s += "<g stroke=\"black\"><line x1=\"" + num(kLeft) + "\" y1=\"" + num(kTop + plot_h) +
       "\" x2=\"" + num(kLeft + plot_w) + "\" y2=\"" + num(kTop + plot_h) + "\"/><line x1=\"" +
       num(kLeft) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(kLeft) + "\" y2=\"" +
       num(kTop + plot_h) + "\"/></g>\n";
  for (double us = 0; us <= max_us; us += 100) {
    s += "<text x=\"" + num(x_of(us)) + "\" y=\"" + num(kTop + plot_h + 16) +
         "\" text-anchor=\"middle\">" + num(us).substr(0, num(us).size() - 2) + "</text>\n";
  }
  s += "<text x=\"" + num(kLeft + plot_w / 2) + "\" y=\"" + num(kHeight - 10) +
       "\" text-anchor=\"middle\">period (microseconds)</text>\n";
  s += "<text x=\"14\" y=\"" + num(kTop + plot_h / 2) + "\" transform=\"rotate(-90 14 " +
       num(kTop + plot_h / 2) + ")\" text-anchor=\"middle\">count (log scale, peak " +
       std::to_string(peak) + ")</text>\n";
  const std::vector<Marker> markers = {
      {kBitMin, "shortest bit", "gray", true}, {kNominalBT1, "1 bit", "green", false},
      {kNominalPre, "lead", "green", false},   {kBitThreshold, "1 | 0 threshold", "red", true},
      {kNominalBT0, "0 bit", "green", false},  {kBitMax, "longest bit / sync", "red", true},
      {kNominalSyn, "sync", "green", false},
  };
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const Marker& m = markers[i];
    double x = x_of(m.nominal * unit_us);
    s += "<line x1=\"" + num(x) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(x) + "\" y2=\"" +
         num(kTop + plot_h) + "\" stroke=\"" + m.colour + "\"" +
         (m.dashed ? " stroke-dasharray=\"6 4\"" : " stroke-opacity=\"0.5\"") + "/>\n";
    s += "<text x=\"" + num(x + 3) + "\" y=\"" + num(kTop + 12 + 14 * static_cast<double>(i % 4)) +
         "\" fill=\"" + m.colour + "\">" + m.label + " " + num(m.nominal * unit_us) + "</text>\n";
  }
  s += "</svg>\n";
  return s;
}

}  // namespace tapescan
