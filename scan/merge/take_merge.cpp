#include "scan/merge/take_merge.h"

#include <algorithm>
#include <string>

#include "format/tape_layout.h"

namespace tapescan {

namespace {

// What a file's head block says, when it was read to its end.
struct FileKey {
  std::string name;
  std::uint8_t type = 0;
  std::uint16_t length = 0;
  std::uint32_t sectors = 0;
  bool operator==(const FileKey&) const = default;
};

std::optional<FileKey> key_of(const TapeFile& f) {
  if (!f.head || !f.head->complete) return std::nullopt;
  return FileKey{f.name, f.type, f.length, SECTORS_FOR(f.length)};
}

bool usable(CopyState s) {
  return s == CopyState::kGood || s == CopyState::kRepaired;
}

// A take's copies of sector NUMBER: every sector with a good CRC carrying
// that number wherever it lies in the block; where there is none, whatever
// lies in its place, whose number byte may itself be damaged.
std::vector<const SectorInfo*> copies_of(const TapeFile& f, unsigned number) {
  if (!f.data) return {};
  const auto& sectors = f.data->sectors;
  std::vector<const SectorInfo*> copies;
  for (const SectorInfo& s : sectors) {
    if (s.number == number && usable(sector_state(&s))) copies.push_back(&s);
  }
  if (!copies.empty() || number == 0 || number > sectors.size()) return copies;
  const SectorInfo& placed = sectors[number - 1];
  if (usable(sector_state(&placed)) && placed.number != number) return {};
  return {&placed};
}

// How well a copy serves as sector NUMBER of a file of LENGTH bytes: one
// that is not what the layout puts there (its length, its end flag) counts
// as damaged, whatever its CRC says.
CopyState placed_state(const SectorInfo* copy, std::uint16_t length, unsigned number) {
  CopyState s = sector_state(copy);
  if (!usable(s)) return s;
  bool last = number == SECTORS_FOR(length);
  if (copy->length != SECTOR_DATA_BYTES(length, number) ||
      copy->end_flag != (last ? END_FLAG_LAST : END_FLAG_MORE))
    return CopyState::kDamaged;
  return s;
}

// The data of sector S of F's data block, where CONTENT holds it: after
// the data of the sectors read before it.
std::span<const std::uint8_t> data_of(const TapeFile& f, const SectorInfo& s_in) {
  std::size_t at = 0;
  for (const SectorInfo* s = f.data->sectors.data(); s != &s_in; ++s)
    at += s->length;
  return std::span(f.content).subspan(at, s_in.length);
}

// Where the layout puts the number byte of sector NUMBER in its data block's
// bytes: every sector before the last is full.
std::size_t laid_at(unsigned number) {
  return BLOCK_HEAD + (number - 1) * (SECTOR_SIZE + SECTOR_FRAME);
}

// The bytes of copy S of sector NUMBER in F that its damage left sound, from
// its first data byte on: all of a good or repaired copy. Of a damaged one
// none where it does not lie where the layout puts the sector (a bit slipped
// or a size byte misread before it moves the frames after, and their bytes
// are others'), and of one a glitch broke only those read before the glitch:
// the bytes counted back from the sector found after it are sound again, but
// where they begin among those put in is not kept.
std::span<const std::uint8_t> sound_data(const TapeFile& f, const SectorInfo& s, unsigned number) {
  std::span<const std::uint8_t> data = data_of(f, s);
  if (usable(sector_state(&s))) return data;
  if (s.offset != laid_at(number)) return {};
  if (!s.glitch) return data;
  return data.first(std::min(s.read_before_glitch, data.size()));
}

bool in_list(const std::vector<std::size_t>& list, std::size_t t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// One file as the takes hold it.
struct Entry {
  std::optional<FileKey> key;  // none: a file whose head block was not read
  std::vector<std::optional<std::size_t>> found;
  // Takes told apart from it, and the sectors that told them.
  std::vector<std::size_t> apart;
  std::vector<unsigned> telling;
};

// The best copy of a part (the earliest take among equals) and the takes at
// odds with it. bytes_of gives a take's bytes of the part.
template <class BytesOf>
MergedPart choose(std::vector<CopyState> copies, BytesOf bytes_of) {
  MergedPart p;
  p.copies = std::move(copies);
  for (std::size_t t = 0; t < p.copies.size(); ++t) {
    if (p.copies[t] != CopyState::kMissing && (!p.take || p.copies[t] < p.state)) {
      p.take = t;
      p.state = p.copies[t];
    }
  }
  if (!p.take) return p;
  auto taken = bytes_of(*p.take);
  for (std::size_t t = 0; t < p.copies.size(); ++t) {
    if (t == *p.take || !usable(p.copies[t])) continue;
    auto bytes = bytes_of(t);
    if (!std::equal(bytes.begin(), bytes.end(), taken.begin(), taken.end()))
      p.disagreeing.push_back(t);
  }
  return p;
}

class FileMerge {
 public:
  FileMerge(std::span<const std::vector<TapeFile>> takes, const Entry& e) : takes_(takes), e_(e) {}

  MergedFile run() const {
    MergedFile m;
    m.found = e_.found;
    std::vector<CopyState> heads;
    for (std::size_t t = 0; t < takes_.size(); ++t)
      heads.push_back(in(t) != nullptr ? head_state(*in(t)) : CopyState::kMissing);
    m.head = choose(heads, [&](std::size_t t) { return std::span(in(t)->head->bytes); });
    if (!e_.key) return alone(std::move(m));
    m.tape = *in(*m.head.take);
    m.tape.data.reset();
    m.tape.content.clear();
    for (unsigned k = 1; k <= e_.key->sectors; ++k)
      m.sectors.push_back(sector(k, m.tape.content));
    if (!m.sectors.empty() && m.sectors.front().take) {
      // Sector 1's CRC covers the data block head: its take's holds.
      const TapeBlock& data = *in(*m.sectors.front().take)->data;
      m.data_head_agrees =
          data.announced == e_.key->sectors && data.bytes[AT_BUFFERING] == NON_BUFFERED;
    }
    return m;
  }

 private:
  const TapeFile* in(std::size_t t) const {
    return e_.found[t] ? &takes_[t][*e_.found[t]] : nullptr;
  }

  // Sector NUMBER from the best take, its data appended to CONTENT at the
  // length the head block gives it, however much of it was read. A take
  // that read it more than once disagrees where a copy of it, as good as
  // the one taken, holds other bytes.
  MergedSector sector(unsigned number, std::vector<std::uint8_t>& content) const {
    std::vector<std::vector<const SectorInfo*>> copies(takes_.size());
    std::vector<CopyState> states;
    for (std::size_t t = 0; t < takes_.size(); ++t) {
      if (in(t) != nullptr) copies[t] = copies_of(*in(t), number);
      states.push_back(
          placed_state(copies[t].empty() ? nullptr : copies[t].front(), e_.key->length, number));
    }
    auto take_data = [&](std::size_t t) { return data_of(*in(t), *copies[t].front()); };
    MergedSector s{choose(std::move(states), take_data)};
    s.number = number;
    s.length = SECTOR_DATA_BYTES(e_.key->length, number);
    std::size_t at = content.size();
    content.resize(at + s.length, 0);
    if (!s.take) return s;
    auto taken = take_data(*s.take);
    std::copy_n(taken.begin(), std::min(taken.size(), s.length),
                content.begin() + static_cast<std::ptrdiff_t>(at));
    for (std::size_t t = 0; t < takes_.size(); ++t) {
      for (std::size_t k = 1; k < copies[t].size(); ++k) {
        auto bytes = data_of(*in(t), *copies[t][k]);
        CopyState state = placed_state(copies[t][k], e_.key->length, number);
        if (usable(state) && (t != *s.take || state <= s.state) &&
            !std::equal(bytes.begin(), bytes.end(), taken.begin(), taken.end()) &&
            !in_list(s.disagreeing, t))
          s.disagreeing.push_back(t);
      }
    }
    std::sort(s.disagreeing.begin(), s.disagreeing.end());
    return s;
  }

  // A file matched with nothing: its sectors as its take found them.
  MergedFile alone(MergedFile m) const {
    auto take = static_cast<std::size_t>(std::find_if(e_.found.begin(), e_.found.end(),
                                                      [](const auto& f) { return f.has_value(); }) -
                                         e_.found.begin());
    const TapeFile& f = *in(take);
    m.tape = f;
    m.tape.data.reset();
    if (!f.data) return m;
    for (std::size_t i = 0; i < f.data->sectors.size(); ++i) {
      const SectorInfo& info = f.data->sectors[i];
      std::vector<CopyState> states(takes_.size(), CopyState::kMissing);
      states[take] = sector_state(&info);
      MergedSector s{choose(std::move(states), [&](std::size_t) { return data_of(f, info); })};
      s.number = static_cast<unsigned>(i + 1);
      s.length = info.length;
      m.sectors.push_back(std::move(s));
    }
    return m;
  }

  std::span<const std::vector<TapeFile>> takes_;
  const Entry& e_;
};

// The sectors in which no copy of A agrees with a copy of B, of a file of
// SECTORS sectors: where A and B hold other data.
std::vector<unsigned> telling_sectors(const TapeFile& a_in, const TapeFile& b_in,
                                      unsigned sectors) {
  std::vector<unsigned> telling;
  for (unsigned k = 1; k <= sectors; ++k) {
    std::vector<const SectorInfo*> a = copies_of(a_in, k), b = copies_of(b_in, k);
    bool apart = !a.empty() && !b.empty();
    for (const SectorInfo* x : a) {
      for (const SectorInfo* y : b)
        apart = apart && other_data(sound_data(a_in, *x, k), sound_data(b_in, *y, k));
    }
    if (apart) telling.push_back(k);
  }
  return telling;
}

// Whether F holds a good or repaired copy of one of the file's sectors. A take
// that holds none gives a merged file no sound sector, so no file merged with
// it is intact by its doing: its copies tell nothing apart, however far they
// stray (a take read through heavy noise strays everywhere).
bool holds_usable(const TapeFile& f, const FileKey& key) {
  for (unsigned k = 1; k <= key.sectors; ++k) {
    std::vector<const SectorInfo*> copies = copies_of(f, k);
    if (!copies.empty() && usable(placed_state(copies.front(), key.length, k))) return true;
  }
  return false;
}

// Whether A and B, files with the same head block, hold different data.
bool apart(const TapeFile& a, const TapeFile& b, const FileKey& key) {
  return holds_usable(a, key) && holds_usable(b, key) &&
         !telling_sectors(a, b, key.sectors).empty();
}

void add_sorted(auto& list, const auto& more) {
  list.insert(list.end(), more.begin(), more.end());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// A file of one take that the files of an entry contradicted.
struct Clash {
  std::size_t entry, take, file;
};

// The entries the files of TAKES go into. A file goes with the first entry
// of its head block's fields that holds no file of its take yet and none
// with other data (so the n-th of a name goes with the n-th); one that fits
// none, or whose head block was not read to its end, opens its own. A file
// passed over for other data marks both entries told apart, unless its take
// holds a file in the entry passed over, or the other take one in the entry
// it went to: then it is the tape's next file of those fields, and a take
// missed the head block of one of them.
std::vector<Entry> entries(std::span<const std::vector<TapeFile>> takes) {
  std::vector<Entry> entries;
  std::vector<Clash> clashes;
  const auto file = [&](std::size_t t, std::size_t i) -> const TapeFile& { return takes[t][i]; };
  for (std::size_t t = 0; t < takes.size(); ++t) {
    for (std::size_t i = 0; i < takes[t].size(); ++i) {
      std::optional<FileKey> key = key_of(takes[t][i]);
      auto fits = [&](const Entry& e) {
        if (!key || e.key != key || e.found[t]) return false;
        for (std::size_t u = 0; u < takes.size(); ++u) {
          if (e.found[u] && apart(file(u, *e.found[u]), file(t, i), *key)) {
            clashes.push_back({static_cast<std::size_t>(&e - entries.data()), t, i});
            return false;
          }
        }
        return true;
      };
      auto match = std::find_if(entries.begin(), entries.end(), fits);
      if (match == entries.end()) {
        entries.push_back({key, std::vector<std::optional<std::size_t>>(takes.size()), {}, {}});
        match = entries.end() - 1;
      }
      match->found[t] = i;
    }
  }
  for (const Clash& c : clashes) {
    Entry& e = entries[c.entry];
    Entry& g = *std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& other) { return other.found[c.take] == c.file; });
    if (e.found[c.take]) continue;
    for (std::size_t u = 0; u < takes.size(); ++u) {
      if (!e.found[u] || g.found[u]) continue;
      const TapeFile& contradicting = file(u, *e.found[u]);
      if (!apart(contradicting, file(c.take, c.file), *e.key)) continue;
      std::vector<unsigned> telling =
          telling_sectors(contradicting, file(c.take, c.file), e.key->sectors);
      add_sorted(e.apart, std::vector{c.take});
      add_sorted(e.telling, telling);
      add_sorted(g.apart, std::vector{u});
      add_sorted(g.telling, telling);
    }
  }
  return entries;
}

}  // namespace

std::size_t differing_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b_in) {
  const std::size_t n = std::min(a.size(), b_in.size());
  // The eight bits of B from bit AT on, bit 0 first as on tape; none past
  // either end.
  const auto bits_at = [&](std::ptrdiff_t at) {
    unsigned v = 0;
    for (unsigned b = 0; b < 8; ++b) {
      std::ptrdiff_t bit = at + static_cast<std::ptrdiff_t>(b);
      if (bit >= 0 && static_cast<std::size_t>(bit) < 8 * n &&
          (b_in[static_cast<std::size_t>(bit) / 8] >> (bit % 8) & 1) != 0)
        v |= 1u << b;
    }
    return static_cast<std::uint8_t>(v);
  };
  // Bytes differing before byte I, for every I.
  std::vector<std::size_t> before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    before[i + 1] = before[i] + static_cast<std::size_t>(a[i] != b_in[i]);
  // The fewest differing where A may have slipped against B from one byte on.
  std::size_t differing = before[n];
  for (int slip = -kMaxSlipBits; slip <= kMaxSlipBits; ++slip) {
    if (slip == 0) continue;
    std::size_t after = 0;
    for (std::size_t i = n; i-- > 0;) {
      after += static_cast<std::size_t>(a[i] != bits_at(8 * static_cast<std::ptrdiff_t>(i) + slip));
      differing = std::min(differing, before[i] + after);
    }
  }
  return differing;
}

bool other_data(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::size_t differing = differing_bytes(a, b);
  return differing >= kOtherDataBytes && kOtherDataShare * differing > std::min(a.size(), b.size());
}

CopyState sector_state(const SectorInfo* sector) {
  if (sector == nullptr) return CopyState::kMissing;
  if (!sector->complete) return CopyState::kCut;
  if (!sector->crc_ok) return CopyState::kDamaged;
  return sector->altered() ? CopyState::kRepaired : CopyState::kGood;
}

CopyState head_state(const TapeFile& tape_file) {
  if (!tape_file.head) return CopyState::kMissing;
  const TapeBlock& h = *tape_file.head;
  if (!h.complete) return CopyState::kCut;
  if (!h.ok()) return CopyState::kDamaged;
  return sector_state(&h.sectors.front());
}

bool MergedPart::sound() const {
  return usable(state) && std::none_of(disagreeing.begin(), disagreeing.end(),
                                       [&](std::size_t t) { return copies[t] <= state; });
}

bool MergedFile::intact() const {
  return head.sound() && data_head_agrees && told_apart.empty() &&
         std::all_of(sectors.begin(), sectors.end(),
                     [](const MergedSector& s) { return s.sound(); });
}

bool MergedFile::repaired() const {
  return intact() && (head.state == CopyState::kRepaired ||
                      std::any_of(sectors.begin(), sectors.end(), [](const MergedSector& s) {
                        return s.state == CopyState::kRepaired;
                      }));
}

std::vector<std::size_t> MergedFile::disagreeing() const {
  std::vector<std::size_t> takes = head.disagreeing;
  for (const MergedSector& s : sectors)
    takes.insert(takes.end(), s.disagreeing.begin(), s.disagreeing.end());
  std::sort(takes.begin(), takes.end());
  takes.erase(std::unique(takes.begin(), takes.end()), takes.end());
  return takes;
}

std::vector<std::vector<std::size_t>> tapes_of(std::span<const std::vector<TapeFile>> takes) {
  // Each recording joins the first group it shares a file with; groups it
  // shares files with later are joined into that one.
  std::vector<std::size_t> group(takes.size());
  auto shares = [&](std::size_t a, std::size_t b) {
    for (const TapeFile& x : takes[a]) {
      std::optional<FileKey> key = key_of(x);
      if (!key) continue;
      for (const TapeFile& y : takes[b])
        if (key_of(y) == key) return true;
    }
    return false;
  };
  for (std::size_t t = 0; t < takes.size(); ++t) {
    group[t] = t;
    for (std::size_t u = 0; u < t; ++u) {
      if (group[u] == group[t] || !shares(u, t)) continue;
      const std::size_t from = std::max(group[u], group[t]), to = std::min(group[u], group[t]);
      for (std::size_t& g : group)
        if (g == from) g = to;
    }
  }
  std::vector<std::vector<std::size_t>> tapes;
  for (std::size_t t = 0; t < takes.size(); ++t) {
    // A group is named by its first recording.
    auto tape = std::find_if(tapes.begin(), tapes.end(),
                             [&](const auto& one) { return one.front() == group[t]; });
    if (tape == tapes.end()) {
      tapes.push_back({t});
    } else {
      tape->push_back(t);
    }
  }
  return tapes;
}

std::vector<MergedFile> merge_takes(std::span<const std::vector<TapeFile>> takes) {
  std::vector<MergedFile> merged;
  for (const Entry& e : entries(takes)) {
    merged.push_back(FileMerge(takes, e).run());
    merged.back().told_apart = e.apart;
    merged.back().telling_sectors = e.telling;
  }
  return merged;
}

}  // namespace tapescan
