// The distribution of measured period lengths as an SVG picture, with the
// classification thresholds drawn in. Drawn for the width it is shown at
// (the page asks for its own), so that its text keeps its size and no label
// covers another, on a phone as on a wide screen.
#pragma once

#include <string>

#include "scan/decode/pulse_decoder.h"

namespace tapescan {

inline constexpr unsigned kHistogramWidth = 900;  // as tapescan --histogram draws it

std::string histogram_svg(const PeriodHistogram& histogram, unsigned width = kHistogramWidth);

}  // namespace tapescan
