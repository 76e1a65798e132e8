// The distribution of measured period lengths as an SVG picture, with the
// classification thresholds drawn in.
#pragma once

#include <string>

#include "scan/decode/pulse_decoder.h"

namespace tapescan {

std::string histogram_svg(const PeriodHistogram& histogram);

}  // namespace tapescan
