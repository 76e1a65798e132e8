#include "scan/merge/take_merge.h"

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

// A take's copies of sector NUMBER: every sector with a good CRC carrying
// that number wherever it lies in the block; where there is none, whatever
// lies in its place, whose number byte may itself be damaged.
std::vector<const SectorInfo*> COPIES_OF(const TapeFile& F, unsigned NUMBER) {
  if (!F.DATA) return {};
  const auto& sectors = F.DATA->SECTORS;
  std::vector<const SectorInfo*> copies;
  for (const SectorInfo& s : sectors) {
    if (s.NUMBER == NUMBER && USABLE(SECTOR_STATE(&s))) copies.push_back(&s);
  }
  if (!copies.empty() || NUMBER == 0 || NUMBER > sectors.size()) return copies;
  const SectorInfo& placed = sectors[NUMBER - 1];
  if (USABLE(SECTOR_STATE(&placed)) && placed.NUMBER != NUMBER) return {};
  return {&placed};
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

// Where the layout puts the number byte of sector NUMBER in its data block's
// bytes: every sector before the last is full.
std::size_t LAID_AT(unsigned NUMBER) {
  return BLOCK_HEAD + (NUMBER - 1) * (SECTOR_SIZE + SECTOR_FRAME);
}

// The bytes of copy S of sector NUMBER in F that its damage left sound, from
// its first data byte on: all of a good or repaired copy. Of a damaged one
// none where it does not lie where the layout puts the sector (a bit slipped
// or a size byte misread before it moves the frames after, and their bytes
// are others'), and of one a glitch broke only those read before the glitch:
// the bytes counted back from the sector found after it are sound again, but
// where they begin among those put in is not kept.
std::span<const std::uint8_t> SOUND_DATA(const TapeFile& F, const SectorInfo& S, unsigned NUMBER) {
  std::span<const std::uint8_t> data = DATA_OF(F, S);
  if (USABLE(SECTOR_STATE(&S))) return data;
  if (S.OFFSET != LAID_AT(NUMBER)) return {};
  if (!S.GLITCH) return data;
  return data.first(std::min(S.READ_BEFORE_GLITCH, data.size()));
}

bool IN_LIST(const std::vector<std::size_t>& LIST, std::size_t T) {
  return std::find(LIST.begin(), LIST.end(), T) != LIST.end();
}

// One file as the takes hold it.
struct Entry {
  std::optional<FileKey> KEY;  // none: a file whose head block was not read
  std::vector<std::optional<std::size_t>> FOUND;
  // Takes told apart from it, and the sectors that told them.
  std::vector<std::size_t> APART;
  std::vector<unsigned> TELLING;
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
  // length the head block gives it, however much of it was read. A take
  // that read it more than once disagrees where a copy of it, as good as
  // the one taken, holds other bytes.
  MergedSector SECTOR(unsigned NUMBER, std::vector<std::uint8_t>& CONTENT) const {
    std::vector<std::vector<const SectorInfo*>> copies(takes_.size());
    std::vector<CopyState> states;
    for (std::size_t t = 0; t < takes_.size(); ++t) {
      if (IN(t) != nullptr) copies[t] = COPIES_OF(*IN(t), NUMBER);
      states.push_back(
          PLACED_STATE(copies[t].empty() ? nullptr : copies[t].front(), e_.KEY->LENGTH, NUMBER));
    }
    auto data_of = [&](std::size_t T) { return DATA_OF(*IN(T), *copies[T].front()); };
    MergedSector s{CHOOSE(std::move(states), data_of)};
    s.NUMBER = NUMBER;
    s.LENGTH = SECTOR_DATA_BYTES(e_.KEY->LENGTH, NUMBER);
    std::size_t at = CONTENT.size();
    CONTENT.resize(at + s.LENGTH, 0);
    if (!s.TAKE) return s;
    auto taken = data_of(*s.TAKE);
    std::copy_n(taken.begin(), std::min(taken.size(), s.LENGTH),
                CONTENT.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t t = 0; t < takes_.size(); ++t) {
      for (std::size_t k = 1; k < copies[t].size(); ++k) {
        auto bytes = DATA_OF(*IN(t), *copies[t][k]);
        CopyState state = PLACED_STATE(copies[t][k], e_.KEY->LENGTH, NUMBER);
        if (USABLE(state) && (t != *s.TAKE || state <= s.STATE) &&
            !std::equal(bytes.begin(), bytes.end(), taken.begin(), taken.end()) &&
            !IN_LIST(s.DISAGREEING, t))
          s.DISAGREEING.push_back(t);
      }
    }
    std::sort(s.DISAGREEING.begin(), s.DISAGREEING.end());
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

// The sectors in which no copy of A agrees with a copy of B, of a file of
// SECTORS sectors: where A and B hold other data.
std::vector<unsigned> TELLING_SECTORS(const TapeFile& A, const TapeFile& B, unsigned SECTORS) {
  std::vector<unsigned> telling;
  for (unsigned k = 1; k <= SECTORS; ++k) {
    std::vector<const SectorInfo*> a = COPIES_OF(A, k), b = COPIES_OF(B, k);
    bool apart = !a.empty() && !b.empty();
    for (const SectorInfo* x : a) {
      for (const SectorInfo* y : b)
        apart = apart && OTHER_DATA(SOUND_DATA(A, *x, k), SOUND_DATA(B, *y, k));
    }
    if (apart) telling.push_back(k);
  }
  return telling;
}

// Whether F holds a good or repaired copy of one of the file's sectors. A take
// that holds none gives a merged file no sound sector, so no file merged with
// it is intact by its doing: its copies tell nothing apart, however far they
// stray (a take read through heavy noise strays everywhere).
bool HOLDS_USABLE(const TapeFile& F, const FileKey& KEY) {
  for (unsigned k = 1; k <= KEY.SECTORS; ++k) {
    std::vector<const SectorInfo*> copies = COPIES_OF(F, k);
    if (!copies.empty() && USABLE(PLACED_STATE(copies.front(), KEY.LENGTH, k))) return true;
  }
  return false;
}

// Whether A and B, files with the same head block, hold different data.
bool APART(const TapeFile& A, const TapeFile& B, const FileKey& KEY) {
  return HOLDS_USABLE(A, KEY) && HOLDS_USABLE(B, KEY) &&
         !TELLING_SECTORS(A, B, KEY.SECTORS).empty();
}

void ADD_SORTED(auto& LIST, const auto& MORE) {
  LIST.insert(LIST.end(), MORE.begin(), MORE.end());
  std::sort(LIST.begin(), LIST.end());
  LIST.erase(std::unique(LIST.begin(), LIST.end()), LIST.end());
}

// A file of one take that the files of an entry contradicted.
struct Clash {
  std::size_t ENTRY, TAKE, FILE;
};

// The entries the files of TAKES go into. A file goes with the first entry
// of its head block's fields that holds no file of its take yet and none
// with other data (so the n-th of a name goes with the n-th); one that fits
// none, or whose head block was not read to its end, opens its own. A file
// passed over for other data marks both entries told apart, unless its take
// holds a file in the entry passed over, or the other take one in the entry
// it went to: then it is the tape's next file of those fields, and a take
// missed the head block of one of them.
std::vector<Entry> ENTRIES(std::span<const std::vector<TapeFile>> TAKES) {
  std::vector<Entry> entries;
  std::vector<Clash> clashes;
  const auto file = [&](std::size_t T, std::size_t I) -> const TapeFile& { return TAKES[T][I]; };
  for (std::size_t t = 0; t < TAKES.size(); ++t) {
    for (std::size_t i = 0; i < TAKES[t].size(); ++i) {
      std::optional<FileKey> key = KEY_OF(TAKES[t][i]);
      auto fits = [&](const Entry& E) {
        if (!key || E.KEY != key || E.FOUND[t]) return false;
        for (std::size_t u = 0; u < TAKES.size(); ++u) {
          if (E.FOUND[u] && APART(file(u, *E.FOUND[u]), file(t, i), *key)) {
            clashes.push_back({static_cast<std::size_t>(&E - entries.data()), t, i});
            return false;
          }
        }
        return true;
      };
      auto match = std::find_if(entries.begin(), entries.end(), fits);
      if (match == entries.end()) {
        entries.push_back({key, std::vector<std::optional<std::size_t>>(TAKES.size()), {}, {}});
        match = entries.end() - 1;
      }
      match->FOUND[t] = i;
    }
  }
  for (const Clash& c : clashes) {
    Entry& e = entries[c.ENTRY];
    Entry& g = *std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& E) { return E.FOUND[c.TAKE] == c.FILE; });
    if (e.FOUND[c.TAKE]) continue;
    for (std::size_t u = 0; u < TAKES.size(); ++u) {
      if (!e.FOUND[u] || g.FOUND[u]) continue;
      const TapeFile& contradicting = file(u, *e.FOUND[u]);
      if (!APART(contradicting, file(c.TAKE, c.FILE), *e.KEY)) continue;
      std::vector<unsigned> telling =
          TELLING_SECTORS(contradicting, file(c.TAKE, c.FILE), e.KEY->SECTORS);
      ADD_SORTED(e.APART, std::vector{c.TAKE});
      ADD_SORTED(e.TELLING, telling);
      ADD_SORTED(g.APART, std::vector{u});
      ADD_SORTED(g.TELLING, telling);
    }
  }
  return entries;
}

}  // namespace

std::size_t DIFFERING_BYTES(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) {
  const std::size_t n = std::min(A.size(), B.size());
  // The eight bits of B from bit AT on, bit 0 first as on tape; none past
  // either end.
  const auto bits_at = [&](std::ptrdiff_t AT) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) {
      std::ptrdiff_t bit = AT + static_cast<std::ptrdiff_t>(b);
      if (bit >= 0 && static_cast<std::size_t>(bit) < 8 * n &&
          (B[static_cast<std::size_t>(bit) / 8] >> (bit % 8) & 1) != 0)
        v |= 1u << b;
    }
    return static_cast<std::uint8_t>(v);
  };
  // Bytes differing before byte I, for every I.
  std::vector<std::size_t> before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    before[i + 1] = before[i] + static_cast<std::size_t>(A[i] != B[i]);
  // The fewest differing where A may have slipped against B from one byte on.
  std::size_t differing = before[n];
  for (int slip = -MAX_SLIP_BITS; slip <= MAX_SLIP_BITS; ++slip) {
    if (slip == 0) continue;
    std::size_t after = 0;
    for (std::size_t i = n; i-- > 0;) {
      after += static_cast<std::size_t>(A[i] != bits_at(8 * static_cast<std::ptrdiff_t>(i) + slip));
      differing = std::min(differing, before[i] + after);
    }
  }
  return differing;
}

bool OTHER_DATA(std::span<const std::uint8_t> A, std::span<const std::uint8_t> B) {
  std::size_t differing = DIFFERING_BYTES(A, B);
  return differing >= OTHER_DATA_BYTES &&
         OTHER_DATA_SHARE * differing > std::min(A.size(), B.size());
}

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
  return HEAD.SOUND() && DATA_HEAD_AGREES && TOLD_APART.empty() &&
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
  std::vector<MergedFile> merged;
  for (const Entry& e : ENTRIES(TAKES)) {
    merged.push_back(FileMerge(TAKES, e).RUN());
    merged.back().TOLD_APART = e.APART;
    merged.back().TELLING_SECTORS = e.TELLING;
  }
  return merged;
}
