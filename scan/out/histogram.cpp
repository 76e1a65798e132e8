#include "scan/out/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tapescan {

namespace {

// The narrowest picture drawn: below it, the picture is scaled down.
constexpr double kMinWidth = 300;
constexpr double kRight = 20, kBottom = 50;
constexpr double kFontSize = 12;
// A label's width, taken wide for the sans-serif font at kFontSize, and the
// height of a row of marker labels.
constexpr double kCharWidth = 6.5;
constexpr double kRowHeight = 15;
// The least room between two labels, and a tick label's least spacing.
constexpr double kLabelGap = 6;
constexpr double kTickSpacing = 44;

std::string num(double v) {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%.1f", v);
  return buf.data();
}

double text_width(const std::string& text) {
  return static_cast<double>(text.size()) * kCharWidth;
}

struct Marker {
  double nominal;  // in nominal samples
  const char* label;
  const char* colour;
  bool dashed;
};

// A marker's label placed beside its line: right of it, or left where it
// would run past the picture's edge, in the first row where it covers no
// other label.
struct PlacedLabel {
  double x;         // of its line
  double from, to;  // its extent
  bool left;        // anchored at its end, left of the line
  std::size_t row;
};

std::vector<PlacedLabel> place_labels(const std::vector<double>& xs,
                                      const std::vector<std::string>& texts, double edge) {
  std::vector<PlacedLabel> placed;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    double w = text_width(texts[i]);
    bool left = xs[i] + 3 + w > edge;
    PlacedLabel p{xs[i], left ? xs[i] - 3 - w : xs[i] + 3, left ? xs[i] - 3 : xs[i] + 3 + w, left,
                  0};
    auto clear = [&] {
      return std::none_of(placed.begin(), placed.end(), [&](const PlacedLabel& o) {
        return o.row == p.row && p.to + kLabelGap > o.from && o.to + kLabelGap > p.from;
      });
    };
    while (!clear())
      ++p.row;
    placed.push_back(p);
  }
  return placed;
}

// The row a marker's line reaches up to, from the plot: its label's, or
// short of the first label between the two that it would cross.
std::size_t line_top_row(const PlacedLabel& label, const std::vector<PlacedLabel>& labels,
                         std::size_t rows) {
  std::size_t below = rows;  // the plot's top
  for (const PlacedLabel& o : labels) {
    if (o.row > label.row && o.row < below && label.x > o.from - kLabelGap / 2 &&
        label.x < o.to + kLabelGap / 2)
      below = o.row;
  }
  return below == rows ? label.row : below + 1;
}

}  // namespace

std::string histogram_svg(const PeriodHistogram& h, unsigned width_in) {
  const double width = std::max(kMinWidth, static_cast<double>(width_in));
  const bool narrow = width < 600;
  const double left = narrow ? 34 : 60;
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
  const double plot_w = width - left - kRight;
  auto x_of = [&](double us) { return left + us / max_us * plot_w; };

  const std::vector<Marker> markers = {
      {kBitMin, "shortest bit", "gray", true}, {kNominalBT1, "1 bit", "green", false},
      {kNominalPre, "lead", "green", false},   {kBitThreshold, "1 | 0 threshold", "red", true},
      {kNominalBT0, "0 bit", "green", false},  {kBitMax, "longest bit / sync", "red", true},
      {kNominalSyn, "sync", "green", false},
  };
  std::vector<double> xs;
  std::vector<std::string> texts;
  for (const Marker& m : markers) {
    xs.push_back(x_of(m.nominal * unit_us));
    texts.push_back(std::string(m.label) + " " + num(m.nominal * unit_us));
  }
  const std::vector<PlacedLabel> labels = place_labels(xs, texts, width - 2);
  std::size_t rows = 0;
  for (const PlacedLabel& p : labels)
    rows = std::max(rows, p.row + 1);
  // The title, then the rows of marker labels, then the plot.
  const double title_h = 30;
  const double top = title_h + static_cast<double>(rows) * kRowHeight + 6;
  const double plot_h = narrow ? 220 : 300;
  const double height = top + plot_h + kBottom;
  // Counts on a logarithmic scale: the lead dwarfs everything else.
  double log_peak = std::log10(static_cast<double>(peak) + 1);
  auto y_of = [&](std::uint64_t n) {
    return top + plot_h - std::log10(static_cast<double>(n) + 1) / log_peak * plot_h;
  };

  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) +
                  "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " +
                  num(height) + "\" font-family=\"sans-serif\" font-size=\"" + num(kFontSize) +
                  "\">\n";
  s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  s += "<text x=\"" + num(narrow ? 8 : left) + "\" y=\"22\" font-size=\"" + (narrow ? "13" : "15") +
       "\">Measured period lengths (" + "speed " + num(100 * 1e6 / SAMPLE_RATE / unit_us) +
       " % of nominal)</text>\n";
  s += "<g fill=\"steelblue\">\n";
  for (std::size_t i = 0; i <= last; ++i) {
    if (h.count[i] == 0) continue;
    double x0 = x_of(static_cast<double>(i) * PeriodHistogram::kBinUs);
    double x1 = x_of(static_cast<double>(i + 1) * PeriodHistogram::kBinUs);
    double y = y_of(h.count[i]);
    s += "<rect x=\"" + num(x0) + "\" y=\"" + num(y) + "\" width=\"" + num(std::max(x1 - x0, 0.5)) +
         "\" height=\"" + num(top + plot_h - y) + "\"><title>" +
         num(static_cast<double>(i) * PeriodHistogram::kBinUs) +
         " us: " + std::to_string(h.count[i]) + "</title></rect>\n";
  }
  s += "</g>\n";
  // Axes and ticks, as many as have room for their numbers.
  s += "<g stroke=\"black\"><line x1=\"" + num(left) + "\" y1=\"" + num(top + plot_h) + "\" x2=\"" +
       num(left + plot_w) + "\" y2=\"" + num(top + plot_h) + "\"/><line x1=\"" + num(left) +
       "\" y1=\"" + num(top) + "\" x2=\"" + num(left) + "\" y2=\"" + num(top + plot_h) +
       "\"/></g>\n";
  double step = 100;
  for (double candidate : {100.0, 200.0, 250.0, 500.0, 1000.0, 2000.0}) {
    step = candidate;
    if (candidate / max_us * plot_w >= kTickSpacing) break;
  }
  for (double us = 0; us <= max_us; us += step) {
    s += "<text x=\"" + num(x_of(us)) + "\" y=\"" + num(top + plot_h + 16) +
         "\" text-anchor=\"middle\">" + num(us).substr(0, num(us).size() - 2) + "</text>\n";
  }
  s += "<text x=\"" + num(left + plot_w / 2) + "\" y=\"" + num(height - 10) +
       "\" text-anchor=\"middle\">period (microseconds)</text>\n";
  s += "<text x=\"14\" y=\"" + num(top + plot_h / 2) + "\" transform=\"rotate(-90 14 " +
       num(top + plot_h / 2) + ")\" text-anchor=\"middle\">count (log scale, peak " +
       std::to_string(peak) + ")</text>\n";
  // Each marker's line runs from its label's row down through the plot,
  // where no other label is in its way; below it where one is.
  for (std::size_t i = 0; i < markers.size(); ++i) {
    const Marker& m = markers[i];
    const PlacedLabel& p = labels[i];
    std::size_t reach = line_top_row(p, labels, rows);
    double baseline = title_h + static_cast<double>(p.row + 1) * kRowHeight;
    double line_top = reach == p.row ? baseline - kFontSize
                                     : title_h + static_cast<double>(reach) * kRowHeight + 4;
    s += "<line x1=\"" + num(p.x) + "\" y1=\"" + num(line_top) + "\" x2=\"" + num(p.x) +
         "\" y2=\"" + num(top + plot_h) + "\" stroke=\"" + m.colour + "\"" +
         (m.dashed ? " stroke-dasharray=\"6 4\"" : " stroke-opacity=\"0.5\"") + "/>\n";
    s += "<text x=\"" + num(p.left ? p.to : p.from) + "\" y=\"" + num(baseline) + "\" fill=\"" +
         m.colour + "\"" + (p.left ? " text-anchor=\"end\"" : "") + ">" + texts[i] + "</text>\n";
  }
  s += "</svg>\n";
  return s;
}

}  // namespace tapescan
