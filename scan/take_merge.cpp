#include "scan/take_merge.h"

#include <algorithm>
#include <string>

#include "format/tape_layout.h"

namespace {

// What a file's head block says, when it was read to its end.
struct FileKey {
  std::string NAME;
  std::uint8_t TYPE = 0;
  std::uint16_t LENGTH = 0;
  std::uint32_t SECTORS = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> KEY_OF(const TapeFile& F) {
  if (!F.HEAD || !F.HEAD->COMPLETE) return std::nullopt;
  return FileKey{F.NAME, F.TYPE, F.LENGTH, SECTORS_FOR(F.LENGTH)};
}

bool USABLE(CopyState S) {
  return S == CopyState::GOOD || S == CopyState::REPAIRED;
}

// A take's copy of sector NUMBER: a sector with a good CRC carrying that
// number wherever it lies in the block; otherwise whatever lies in its place,
// whose number byte may itself be damaged.
const SectorInfo* COPY_OF(const TapeFile& F, unsigned NUMBER) {
  if (!F.DATA) return nullptr;
  const auto& sectors = F.DATA->SECTORS;
  for (const SectorInfo& s : sectors) {
    if (s.NUMBER == NUMBER && USABLE(SECTOR_STATE(&s))) return &s;
  }
  if (NUMBER == 0 || NUMBER > sectors.size()) return nullptr;
  const SectorInfo& placed = sectors[NUMBER - 1];
  if (USABLE(SECTOR_STATE(&placed)) && placed.NUMBER != NUMBER) return nullptr;
  return &placed;
}

// How well a copy serves as sector NUMBER of a file of LENGTH bytes: one
// that is not what the layout puts there (its length, its end flag) counts
// as damaged, whatever its CRC says.
CopyState PLACED_STATE(const SectorInfo* COPY, std::uint16_t LENGTH, unsigned NUMBER) {
  CopyState s = SECTOR_STATE(COPY);
  if (!USABLE(s)) return s;
  bool last = NUMBER == SECTORS_FOR(LENGTH);
  if (COPY->LENGTH != SECTOR_DATA_BYTES(LENGTH, NUMBER) ||
      COPY->END_FLAG != (last ? END_FLAG_LAST : END_FLAG_MORE))
    return CopyState::DAMAGED;
  return s;
}

// The data of sector S of F's data block, where CONTENT holds it: after
// the data of the sectors read before it.
std::span<const std::uint8_t> DATA_OF(const TapeFile& F, const SectorInfo& S) {
  std::size_t at = 0;
  for (const SectorInfo* s = F.DATA->SECTORS.data(); s != &S; ++s)
    at += s->LENGTH;
  return std::span(F.CONTENT).subspan(at, S.LENGTH);
}

// One file as the takes hold it.
struct Entry {
  std::optional<FileKey> KEY;  // none: a file whose head block was not read
  std::size_t OCCURRENCE = 0;  // files with the same key before it in its take
  std::vector<std::optional<std::size_t>> FOUND;
};

// The best copy of a part (the earliest take among equals) and the takes at
// odds with it. BYTES_OF gives a take's bytes of the part.
template <class BytesOf>
MergedPart CHOOSE(std::vector<CopyState> COPIES, BytesOf BYTES_OF) {
  MergedPart p;
  p.COPIES = std::move(COPIES);
  for (std::size_t t = 0; t < p.COPIES.size(); ++t) {
    if (p.COPIES[t] != CopyState::MISSING && (!p.TAKE || p.COPIES[t] < p.STATE)) {
      p.TAKE = t;
      p.STATE = p.COPIES[t];
    }
  }
  if (!p.TAKE) return p;
  auto taken = BYTES_OF(*p.TAKE);
  for (std::size_t t = 0; t < p.COPIES.size(); ++t) {
    if (t == *p.TAKE || !USABLE(p.COPIES[t])) continue;
    auto bytes = BYTES_OF(t);
    if (!std::equal(bytes.begin(), bytes.end(), taken.begin(), taken.end()))
      p.DISAGREEING.push_back(t);
  }
  return p;
}

class FileMerge {
 public:
  FileMerge(std::span<const std::vector<TapeFile>> TAKES, const Entry& E) : takes_(TAKES), e_(E) {}

  MergedFile RUN() const {
    MergedFile m;
    m.FOUND = e_.FOUND;
    std::vector<CopyState> heads;
    for (std::size_t t = 0; t < takes_.size(); ++t)
      heads.push_back(IN(t) != nullptr ? HEAD_STATE(*IN(t)) : CopyState::MISSING);
    m.HEAD = CHOOSE(heads, [&](std::size_t T) { return std::span(IN(T)->HEAD->BYTES); });
    if (!e_.KEY) return ALONE(std::move(m));
    m.TAPE = *IN(*m.HEAD.TAKE);
    m.TAPE.DATA.reset();
    m.TAPE.CONTENT.clear();
    for (unsigned k = 1; k <= e_.KEY->SECTORS; ++k)
      m.SECTORS.push_back(SECTOR(k, m.TAPE.CONTENT));
    if (!m.SECTORS.empty() && m.SECTORS.front().TAKE) {
      // Sector 1's CRC covers the data block head: its take's holds.
      const TapeBlock& data = *IN(*m.SECTORS.front().TAKE)->DATA;
      m.DATA_HEAD_AGREES =
          data.ANNOUNCED == e_.KEY->SECTORS && data.BYTES[AT_BUFFERING] == NON_BUFFERED;
    }
    return m;
  }

 private:
  const TapeFile* IN(std::size_t T) const {
    return e_.FOUND[T] ? &takes_[T][*e_.FOUND[T]] : nullptr;
  }

  // Sector NUMBER from the best take, its data appended to CONTENT at the
  // length the head block gives it, however much of it was read.
  MergedSector SECTOR(unsigned NUMBER, std::vector<std::uint8_t>& CONTENT) const {
    std::vector<const SectorInfo*> copies(takes_.size(), nullptr);
    std::vector<CopyState> states;
    for (std::size_t t = 0; t < takes_.size(); ++t) {
      if (IN(t) != nullptr) copies[t] = COPY_OF(*IN(t), NUMBER);
      states.push_back(PLACED_STATE(copies[t], e_.KEY->LENGTH, NUMBER));
    }
    auto data_of = [&](std::size_t T) { return DATA_OF(*IN(T), *copies[T]); };
    MergedSector s{CHOOSE(std::move(states), data_of)};
    s.NUMBER = NUMBER;
    s.LENGTH = SECTOR_DATA_BYTES(e_.KEY->LENGTH, NUMBER);
    std::size_t at = CONTENT.size();
    CONTENT.resize(at + s.LENGTH, 0);
    if (s.TAKE) {
      auto taken = data_of(*s.TAKE);
      std::copy_n(taken.begin(), std::min(taken.size(), s.LENGTH),
                  CONTENT.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return s;
  }

  // A file matched with nothing: its sectors as its take found them.
  MergedFile ALONE(MergedFile M) const {
    auto take = static_cast<std::size_t>(std::find_if(e_.FOUND.begin(), e_.FOUND.end(),
                                                      [](const auto& F) { return F.has_value(); }) -
                                         e_.FOUND.begin());
    const TapeFile& f = *IN(take);
    M.TAPE = f;
    M.TAPE.DATA.reset();
    if (!f.DATA) return M;
    for (std::size_t i = 0; i < f.DATA->SECTORS.size(); ++i) {
      const SectorInfo& info = f.DATA->SECTORS[i];
      std::vector<CopyState> states(takes_.size(), CopyState::MISSING);
      states[take] = SECTOR_STATE(&info);
      MergedSector s{CHOOSE(std::move(states), [&](std::size_t) { return DATA_OF(f, info); })};
      s.NUMBER = static_cast<unsigned>(i + 1);
      s.LENGTH = info.LENGTH;
      M.SECTORS.push_back(std::move(s));
    }
    return M;
  }

  std::span<const std::vector<TapeFile>> takes_;
  const Entry& e_;
};

}  // namespace

CopyState SECTOR_STATE(const SectorInfo* SECTOR) {
  if (SECTOR == nullptr) return CopyState::MISSING;
  if (!SECTOR->COMPLETE) return CopyState::CUT;
  if (!SECTOR->CRC_OK) return CopyState::DAMAGED;
  return SECTOR->ALTERED() ? CopyState::REPAIRED : CopyState::GOOD;
}

CopyState HEAD_STATE(const TapeFile& TAPE_FILE) {
  if (!TAPE_FILE.HEAD) return CopyState::MISSING;
  const TapeBlock& h = *TAPE_FILE.HEAD;
  if (!h.COMPLETE) return CopyState::CUT;
  if (!h.OK()) return CopyState::DAMAGED;
  return SECTOR_STATE(&h.SECTORS.front());
}

bool MergedPart::SOUND() const {
  return USABLE(STATE) && std::none_of(DISAGREEING.begin(), DISAGREEING.end(),
                                       [&](std::size_t T) { return COPIES[T] <= STATE; });
}

bool MergedFile::INTACT() const {
  return HEAD.SOUND() && DATA_HEAD_AGREES &&
         std::all_of(SECTORS.begin(), SECTORS.end(),
                     [](const MergedSector& s) { return s.SOUND(); });
}

bool MergedFile::REPAIRED() const {
  return INTACT() && (HEAD.STATE == CopyState::REPAIRED ||
                      std::any_of(SECTORS.begin(), SECTORS.end(), [](const MergedSector& s) {
                        return s.STATE == CopyState::REPAIRED;
                      }));
}

std::vector<std::size_t> MergedFile::DISAGREEING() const {
  std::vector<std::size_t> takes = HEAD.DISAGREEING;
  for (const MergedSector& s : SECTORS)
    takes.insert(takes.end(), s.DISAGREEING.begin(), s.DISAGREEING.end());
  std::sort(takes.begin(), takes.end());
  takes.erase(std::unique(takes.begin(), takes.end()), takes.end());
  return takes;
}

std::vector<MergedFile> MERGE_TAKES(std::span<const std::vector<TapeFile>> TAKES) {
  std::vector<Entry> entries;
  for (std::size_t t = 0; t < TAKES.size(); ++t) {
    std::vector<FileKey> seen;  // keys of this take so far
    for (std::size_t i = 0; i < TAKES[t].size(); ++i) {
      std::optional<FileKey> key = KEY_OF(TAKES[t][i]);
      std::size_t occurrence =
          key ? static_cast<std::size_t>(std::count(seen.begin(), seen.end(), *key)) : 0;
      if (key) seen.push_back(*key);
      auto match = std::find_if(entries.begin(), entries.end(), [&](const Entry& E) {
        return key && E.KEY == key && E.OCCURRENCE == occurrence && !E.FOUND[t];
      });
      if (match == entries.end()) {
        entries.push_back({key, occurrence, std::vector<std::optional<std::size_t>>(TAKES.size())});
        match = entries.end() - 1;
      }
      match->FOUND[t] = i;
    }
  }
  std::vector<MergedFile> merged;
  merged.reserve(entries.size());
  for (const Entry& e : entries)
    merged.push_back(FileMerge(TAKES, e).RUN());
  return merged;
}
