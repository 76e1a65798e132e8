#include "scan/run/second_reading.h"

#include <algorithm>

namespace {

// The samples a block or a file covers, from its first lead-in to the end
// of its last byte.
struct Stretch {
  SamplePos FROM = 0, TO = 0;
  bool MEETS(const Stretch& OTHER) const { return FROM < OTHER.TO && OTHER.FROM < TO; }
};

Stretch STRETCH_OF(const TapeBlock& B) {
  return {B.START.LEAD_START, B.END};
}

Stretch STRETCH_OF(const TapeFile& F) {
  if (!F.HEAD && !F.DATA) return {};
  const TapeBlock& first = F.HEAD ? *F.HEAD : *F.DATA;
  const TapeBlock& last = F.DATA ? *F.DATA : *F.HEAD;
  return {first.START.LEAD_START, last.END};
}

}  // namespace

bool SECOND_READING_ALLOWED(const ScanOptions& OPTIONS, std::uint32_t RATE) {
  return OPTIONS.SECOND_READING && OPTIONS.KEEP && OPTIONS.LOW_PASS == LowPass::Shape::TRIANGLE &&
         LowPass::STEEPER_AT(RATE);
}

bool FELL_SHORT(const ScanResult& FIRST) {
  return !FIRST.STRAY.empty() || std::any_of(FIRST.FILES.begin(), FIRST.FILES.end(),
                                             [](const TapeFile& F) { return !F.INTACT(); });
}

ScanOptions SECOND_READING_OPTIONS(const ScanOptions& OPTIONS) {
  ScanOptions second;
  second.CHANNEL = OPTIONS.CHANNEL;
  second.REPAIR = OPTIONS.REPAIR;
  second.DETAIL = OPTIONS.DETAIL;
  second.LOW_PASS = LowPass::Shape::STEEP;
  return second;
}

void TAKE_SECOND_READING(ScanResult& FIRST, std::vector<TapeFile> AGAIN) {
  std::vector<TapeFile>& files = FIRST.FILES;
  for (TapeFile& again : AGAIN) {
    if (!again.INTACT()) continue;
    const Stretch stretch = STRETCH_OF(again);
    const auto shares_tape = [&](const TapeFile& F) { return STRETCH_OF(F).MEETS(stretch); };
    if (std::any_of(files.begin(), files.end(),
                    [&](const TapeFile& F) { return shares_tape(F) && F.INTACT(); })) {
      continue;
    }
    std::erase_if(files, shares_tape);
    std::erase_if(FIRST.STRAY, [&](const TapeBlock& B) { return STRETCH_OF(B).MEETS(stretch); });
    again.SECOND_READING = true;
    const auto later = std::find_if(files.begin(), files.end(), [&](const TapeFile& F) {
      return STRETCH_OF(F).FROM > stretch.FROM;
    });
    files.insert(later, std::move(again));
  }
}
