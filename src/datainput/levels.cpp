// Factor-level tables: the search trees (red-black, colours in the signs of the links) that
// number the codes and labels of each factor in order of first appearance, their growth
// and layout in IWORK, and the label store.
#include "datainput/levels.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "datainput/hugevector.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/stoprun.h"

namespace korvane::datainput {

using jobcontrol::CHANNEL;
using jobcontrol::fmtI;
using jobcontrol::kAbort;
using jobcontrol::kWarning;
using jobcontrol::QUEUEMESSAGE;

namespace {

// Deepest path FINDINTLEVEL follows before it calls the tree damaged. A red-black tree of n nodes
// is at most 2 log2(n + 1) deep, so 50 covers about 33 million levels. That search does not
// lengthen LEVELPATH, which must therefore hold at least 51 entries.
constexpr int kMaxIntDepth = 50;

// Table columns are numbered from 1, and 0 stands for no table, so callers must rule out 0 first.
CLMAPCOL& column(Job& job, std::int32_t col) { return job.data.CLMAP[col - 1]; }

// Decides how kFirst and kLast are read: as IWORK positions of the codes in an integer table, as
// columns of the label store in any other.
bool isIntTable(const CLMAPCOL& c) { return c.word(ClmapWord::kCoding) == kIntFactor; }

// Blocks of IWORK longer than this are reported when they move (a large table).
constexpr std::int64_t kLargeMove = 30001;

// The header of every level table, one line each: the heading, the column and its eight words.
void listHeaders(Job& job, std::ostream& out, const char* heading) {
  for (std::int32_t col = 1; col <= job.data.CLMAPUSED; ++col) {
    out << heading << fmtI(col, 4);
    for (int w = 1; w <= 8; ++w) out << fmtI(job.data.CLMAP[col - 1].word(w), 9);
    out << '\n';
  }
}

// Moves a block of IWORK words down to `dest`, reporting a large block when tracing.
void moveFieldIds(Job& job, std::int64_t dest, std::int64_t source, std::int64_t words) {
  if (words > kLargeMove && job.TRACEFLAG != 0)
    CHANNEL(job, job.LISTUNIT) << "E24_MOVEID" << fmtI(dest, 12) << fmtI(source, 12) << fmtI(words, 12) << '\n';
  // memmove, because a block moved down by less than its own length overlaps its old place.
  std::memmove(job.work.IPTR(dest), job.work.IPTR(source), static_cast<std::size_t>(words) * sizeof(std::int32_t));
}

// Each node has two words, side 1 for smaller keys and side 2 for larger ones; node 3, side 2 is
// links[5]. Zero means no child, and a negative value means that the child is red, so a node's
// colour is kept in its parent's link.
std::int32_t& link(std::int32_t* links, std::int32_t node, int side) {
  return links[2 * (node - 1) + (side - 1)];
}

// Last IWORK position of the area of a laid-out table.
std::int64_t areaEnd(const Job& job, std::int32_t col) {
  // In an integer table the codes follow the links, so the area ends at kLast. A label table has
  // only its links in IWORK: links at 101 with LINKCAP 50 end at 200.
  const CLMAPCOL& c = job.data.CLMAP[col - 1];
  if (isIntTable(c)) return c.word(ClmapWord::kLast);
  return static_cast<std::int64_t>(c.word(ClmapWord::kLinks)) + 2LL * job.data.LINKCAP[col - 1] - 1;
}

// Moves every table laid out above table `col` up by `shift` words of IWORK.
bool shiftLaterTables(Job& job, std::int32_t col, std::int64_t shift) {
  // The caller widens table `col` itself afterwards. LINKCAP must still hold the old capacity
  // here, because areaEnd works out the end of a label table from it.
  DATASTATE& d = job.data;
  // Tested before anything moves, so a failure leaves the words and the headers as they were.
  if (d.TABLESEND + shift > job.work.WORKSIZE) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    return false;
  }
  const std::int64_t from = areaEnd(job, col) + 1;
  if (d.TABLESEND >= from)
    std::memmove(job.work.IPTR(from + shift), job.work.IPTR(from),
                 static_cast<std::size_t>(d.TABLESEND - from + 1) * sizeof(std::int32_t));
  // Tables lie in IWORK in the order of their link positions, so a larger kLinks marks a table
  // that has just been moved. Tables without links there hold 0 and are passed over.
  const std::int32_t base = column(job, col).word(ClmapWord::kLinks);
  for (std::int32_t k = 1; k <= d.CLMAPUSED; ++k) {
    CLMAPCOL& c = column(job, k);
    if (k == col || c.word(ClmapWord::kLinks) <= base) continue;
    c.word(ClmapWord::kLinks) += static_cast<std::int32_t>(shift);
    // The codes of an integer table moved together with its links. In a label table these two
    // words are label columns, which this shift does not touch.
    if (isIntTable(c)) {
      c.word(ClmapWord::kFirst) += static_cast<std::int32_t>(shift);
      c.word(ClmapWord::kLast) += static_cast<std::int32_t>(shift);
    }
  }
  d.TABLESEND += shift;
  return true;
}

// An integer table with one free slot left gains max(100, n/2) levels.
void growIntTable(Job& job, std::int32_t col) {
  // A level takes two link words and one code word. With links at 1..200 and codes at 201..300,
  // the 99th level triggers a growth of m = 100: later tables move up by 300, the codes go to 401,
  // and kLast becomes 600. The words gained need no clearing, since insertNode zeroes the links of
  // each new node.
  CLMAPCOL& c = column(job, col);
  const std::int32_t n = c.word(ClmapWord::kCount);
  if (n + c.word(ClmapWord::kFirst) < c.word(ClmapWord::kLast)) return;
  const std::int32_t m = std::max(100, n / 2);
  // When IWORK is full the abort is already queued and the table keeps its old size.
  if (!shiftLaterTables(job, col, 3LL * m)) return;
  // Must follow the shift of the later tables, whose words would otherwise be overwritten. Old and
  // new places can overlap.
  std::memmove(job.work.IPTR(c.word(ClmapWord::kFirst) + 2LL * m), job.work.IPTR(c.word(ClmapWord::kFirst)),
               static_cast<std::size_t>(n) * sizeof(std::int32_t));
  c.word(ClmapWord::kFirst) += 2 * m;
  c.word(ClmapWord::kLast) += 3 * m;
  job.data.LINKCAP[col - 1] += m;
}

// Limited to the columns that exist, because a table's kLast may be set before the store has grown
// that far.
std::int32_t highestLabelColumn(const Job& job) {
  std::int32_t top = 0;
  for (const CLMAPCOL& c : job.data.CLMAP)
    if (!isIntTable(c) && c.word(ClmapWord::kLast) > top) top = c.word(ClmapWord::kLast);
  return std::min(top, job.data.LABELCAPACITY);
}

// A label table with one free slot left gains K slots: the label blocks above it move up
// by K columns and, once laid out, the tables above it move up by 2K words of IWORK.
void growAlphaTable(Job& job, std::int32_t col, std::int32_t record) {
  DATASTATE& d = job.data;
  CLMAPCOL& c = column(job, col);
  const std::int32_t n = c.word(ClmapWord::kCount);
  if (n + c.word(ClmapWord::kFirst) < c.word(ClmapWord::kLast)) return;
  // 64-bit, so that the product with the record count below cannot overflow.
  const std::int64_t cap = c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1;
  std::int64_t k = n;
  // The growth is projected from the reading so far. If each record brought a new label early in
  // the data, a third of DATACAPACITY is added; otherwise the table's size is scaled by the
  // records still to come. With cap 20 at record 100 of 1000, k is 20 * 910 / 100 = 182. A record
  // number below 1 gives no rate, and the table grows by its own count.
  if (record >= 1) {
    if (n == record && record < d.DATACAPACITY / 2)
      k = d.DATACAPACITY / 3;
    else
      k = cap * (d.DATACAPACITY - record + 10) / record;
  }
  k = std::max<std::int64_t>(k, 10);  // never a growth of nothing
  // Before the layout the links are in the table's own vector, which can grow without moving any
  // other table.
  if (d.TABLESLAIDOUT && c.word(ClmapWord::kLinks) > 0) {
    if (!shiftLaterTables(job, col, 2 * k)) return;
  } else {
    d.PRELINKS[col - 1].resize(static_cast<std::size_t>(2 * (d.LINKCAP[col - 1] + k)), 0);
  }
  // Raised only after the shift, which needs the old capacity to find where this table's area
  // ends.
  d.LINKCAP[col - 1] += static_cast<std::int32_t>(k);

  // Both bounds are taken before any header changes; the moves below rely on the old layout.
  const std::int32_t top = highestLabelColumn(job);
  const std::int32_t end = c.word(ClmapWord::kLast);
  const bool tracing = job.TRACEFLAG != 0;
  if (tracing) {
    listHeaders(job, CHANNEL(job, job.LISTUNIT), "E24_972");
    const std::int32_t owner = c.word(ClmapWord::kOwner);
    CHANNEL(job, job.LISTUNIT) << " Alpha expansion of " << (owner >= 1 ? d.VARTABLE[owner - 1].NAME : std::string())
                               << " at record" << fmtI(record, 9) << ':' << fmtI(n, 9) << " levels +"
                               << fmtI(k, 9) << '\n';
  }
  // The store may be moved to a new block here, so its data pointer is fetched only afterwards.
  if (d.LABELCAPACITY < top + k) GROWLABELS2(job, static_cast<std::int32_t>(top + k + 100));
  if (tracing && top > end)
    CHANNEL(job, job.LISTUNIT) << " Moving label columns" << fmtI(end + 1, 9) << " to" << fmtI(top, 9) << " up by"
                               << fmtI(k, 9) << '\n';
  // Column end + 1 starts at byte end * len, so this lifts columns end + 1 to top by k and opens a
  // gap directly behind this table.
  if (top > end) {
    char* store = d.LABELSTORE.data();
    const std::size_t len = static_cast<std::size_t>(d.LABELLEN);
    std::memmove(store + (end + k) * len, store + end * len, (top - end) * len);
  }
  // The gap still holds the old bytes of the moved labels, so it is blanked.
  std::memset(d.LABELSTORE.data() + static_cast<std::size_t>(end) * d.LABELLEN, ' ',
              static_cast<std::size_t>(k) * d.LABELLEN);
  // Headers follow the moved blocks. A block is above this one when its first column lies beyond
  // the old end.
  for (std::int32_t j = 1; j <= d.CLMAPUSED; ++j) {
    CLMAPCOL& other = column(job, j);
    if (j == col || isIntTable(other) || other.word(ClmapWord::kFirst) <= end) continue;
    other.word(ClmapWord::kFirst) += static_cast<std::int32_t>(k);
    other.word(ClmapWord::kLast) += static_cast<std::int32_t>(k);
  }
  c.word(ClmapWord::kLast) += static_cast<std::int32_t>(k);
}

// Compares a label, cut or blank-padded to `len` characters, with a stored label, character
// by character as unsigned values.
int compareLabel(std::string_view label, const char* stored, std::int32_t len) {
  // A label longer than `len` is cut, so two labels that agree in their first `len` characters are
  // the same level.
  const std::size_t n = std::min(label.size(), static_cast<std::size_t>(std::max(len, 0)));
  const int head = std::memcmp(label.data(), stored, n);
  if (head != 0) return head < 0 ? -1 : 1;
  // The rest of the stored label is compared with blanks: "AB" equals a stored "AB  ".
  for (std::size_t i = n; i < static_cast<std::size_t>(len); ++i) {
    const unsigned char b = stored[i];
    if (b != ' ') return ' ' < b ? -1 : 1;
  }
  return 0;
}

// `depth` is the index about to be written. It rises by one between calls, so one doubling is
// enough, provided LEVELPATH is not empty to begin with.
void ensurePath(Job& job, std::int32_t depth) {
  if (static_cast<std::size_t>(depth) >= job.data.LEVELPATH.size())
    job.data.LEVELPATH.resize(2 * job.data.LEVELPATH.size());
}

// Links node n in place of the zero link on `side` of the last path node and rebalances.
void insertNode(Job& job, std::int32_t col, std::int32_t n, std::int32_t depth, int side) {
  // LEVELPATH[depth - 1] must be the node where the search stopped and `side` its empty link. The
  // new node goes in red, as -n, which leaves the number of black nodes on each path unchanged.
  CLMAPCOL& c = column(job, col);
  std::int32_t* links = LEVELLINKS(job, col);
  link(links, std::abs(job.data.LEVELPATH[depth - 1]), side) = -n;
  link(links, n, 1) = 0;
  link(links, n, 2) = 0;
  // A rotation at the top changes the root, so it is passed as a copy and written back.
  std::int32_t root = c.word(ClmapWord::kRoot);
  TREEREBALANCE(n, links, root, job.data.LEVELPATH.data(), depth, side);
  c.word(ClmapWord::kRoot) = root;
}

// The hash index of a table. The index holds levels 1..INDEXED; a table that was emptied
// since, or labels indexed under another label length, start it afresh.
constexpr std::size_t kFirstIndexSlots = 64;

// Cuts and trims a label by the rule of compareLabel, so labels that compare equal also hash
// alike. If the two disagreed, the index would miss levels that exist.
std::string_view labelKey(std::string_view label, std::int32_t len) {
  label = label.substr(0, static_cast<std::size_t>(std::max(len, 0)));
  const std::size_t last = label.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : label.substr(0, last + 1);
}

// FNV-1a over the key's characters.
std::uint64_t hashLabel(std::string_view key) {
  std::uint64_t h = 14695981039346656037ULL;
  for (const char ch : key) h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ULL;
  // The slot is taken from the low bits, so the high half is folded into them.
  return h ^ (h >> 32);
}

std::uint64_t hashCode(std::int32_t code) {
  // The low bits of the product depend only on the low bits of the code. Without the fold, codes
  // 64 apart would share a slot in a 64-slot index.
  const std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

// Hash of level k's stored code or label.
std::uint64_t hashOfLevel(const Job& job, const CLMAPCOL& c, std::int32_t k) {
  // kFirst counts from 1 and the vector from 0: level 1 of a table with kFirst = 201 is
  // iwork[200].
  if (isIntTable(c)) return hashCode(job.work.iwork[c.word(ClmapWord::kFirst) + k - 2]);
  return hashLabel(labelKey(STOREDLABEL(job, c.word(ClmapWord::kFirst) + k - 1), job.data.LABELLEN));
}

// Linear probing; 0 marks a free slot, as levels count from 1. The slot count must be a power of
// two for the mask to work, and the loop ends because at least half the slots stay free.
void placeInIndex(LEVELINDEX& x, std::uint64_t h, std::int32_t level) {
  const std::size_t mask = x.SLOTS.size() - 1;
  std::size_t i = h & mask;
  while (x.SLOTS[i] != 0) i = (i + 1) & mask;
  x.SLOTS[i] = level;
}

// A table where each of this many look-ups in a row brought a new level (identifiers of the
// records themselves) is searched without its index until a level is met again: there the
// index would only be missed and kept up to date.
constexpr std::int32_t kNewLevelsBeforeBypass = 64;

// Enlarging the vector for a higher column invalidates references returned earlier, so callers ask
// again instead of keeping one.
LEVELINDEX& indexOf(Job& job, std::int32_t col) {
  std::vector<LEVELINDEX>& all = job.data.LEVELINDEXES;
  if (all.size() < static_cast<std::size_t>(col)) all.resize(static_cast<std::size_t>(col));
  return all[col - 1];
}

// Brings the index of table `col` up to its level count (at most half its slots in use).
LEVELINDEX& syncedIndex(Job& job, std::int32_t col) {
  // New levels are not entered when they are added but here, at the next indexed look-up. The
  // table must have at least one level: both searches deal with an empty one before calling, so
  // indexedLevel never gets an index without slots.
  DATASTATE& d = job.data;
  LEVELINDEX& x = indexOf(job, col);
  const CLMAPCOL& c = d.CLMAP[col - 1];
  const std::int32_t count = c.word(ClmapWord::kCount);
  // Keys are cut at LABELLEN, so a changed length can alter the hash of a stored label. Codes do
  // not depend on it.
  const bool relabelled = !isIntTable(c) && x.LABELLEN != d.LABELLEN;
  if (x.INDEXED > count || relabelled) {
    std::fill(x.SLOTS.begin(), x.SLOTS.end(), 0);
    x.INDEXED = 0;
    x.LABELLEN = d.LABELLEN;
  }
  if (x.INDEXED == count) return x;
  // Doubling from 64 keeps the count a power of two: 100 levels need 200 slots and get 256.
  std::size_t slots = std::max(x.SLOTS.size(), kFirstIndexSlots);
  while (slots < 2 * static_cast<std::size_t>(count)) slots *= 2;
  if (slots != x.SLOTS.size()) {
    // A slot depends on the mask, so after a change of size each level is entered again from level
    // 1.
    x.SLOTS.assign(slots, 0);
    x.INDEXED = 0;
  }
  // Enters just the levels added since the last call.
  for (std::int32_t k = x.INDEXED + 1; k <= count; ++k) placeInIndex(x, hashOfLevel(job, c, k), k);
  x.INDEXED = count;
  return x;
}

// The level of the index whose stored code or label passes `matches`; 0 when there is none.
template <class Matches>
std::int32_t indexedLevel(const LEVELINDEX& x, std::uint64_t h, Matches matches) {
  // Different keys can meet in one slot, so each candidate is checked against the stored value.
  // The first free slot proves that the key is not indexed.
  const std::size_t mask = x.SLOTS.size() - 1;
  for (std::size_t i = h & mask; x.SLOTS[i] != 0; i = (i + 1) & mask)
    if (matches(x.SLOTS[i])) return x.SLOTS[i];
  return 0;
}

// A table whose level 1 is being set: its index is emptied.
void clearIndex(Job& job, std::int32_t col) {
  // Needed besides the count test in syncedIndex, which cannot notice a table that was emptied and
  // then refilled to as many levels as before.
  std::vector<LEVELINDEX>& all = job.data.LEVELINDEXES;
  if (all.size() < static_cast<std::size_t>(col)) return;
  LEVELINDEX& x = all[col - 1];
  if (x.INDEXED > 0) std::fill(x.SLOTS.begin(), x.SLOTS.end(), 0);
  x.INDEXED = 0;
}

}  // namespace

// `first` and `last` are IWORK positions for an integer table and label columns for the others;
// their span becomes the link capacity. Returns the number of the new column.
std::int32_t NEWLEVELTABLE(Job& job, std::int32_t codingKind, std::int32_t owner, std::int32_t first,
                           std::int32_t last) {
  DATASTATE& d = job.data;
  if (d.CLMAPUSED >= d.CLMAPSIZE) d.CLMAPSIZE += codingKind == kIntFactor ? 12 : 10;
  CLMAPCOL c;
  c.word(ClmapWord::kCoding) = codingKind;
  c.word(ClmapWord::kOwner) = owner;
  c.word(ClmapWord::kFirst) = first;
  c.word(ClmapWord::kLast) = last;
  // Cuts off columns beyond CLMAPUSED, so the entry pushed next gets exactly the number that is
  // returned.
  d.CLMAP.resize(static_cast<std::size_t>(d.CLMAPUSED));
  d.CLMAP.push_back(c);
  d.LINKCAP.resize(static_cast<std::size_t>(d.CLMAPUSED));
  d.LINKCAP.push_back(last - first + 1);
  d.PRELINKS.resize(static_cast<std::size_t>(d.CLMAPUSED) + 1);
  // Links and index entries left from an earlier table under this column number must not be taken
  // for those of the new one.
  d.PRELINKS.back().clear();
  clearIndex(job, d.CLMAPUSED + 1);
  return ++d.CLMAPUSED;
}

// A positive kLinks means the table has its links in IWORK; until then they are in PRELINKS. The
// pointer is good only until the tables are laid out, grown or packed, so fetch it again after
// such a step.
std::int32_t* LEVELLINKS(Job& job, std::int32_t col) {
  DATASTATE& d = job.data;
  const CLMAPCOL& c = d.CLMAP[col - 1];
  if (c.word(ClmapWord::kLinks) > 0) return job.work.IPTR(c.word(ClmapWord::kLinks));
  std::vector<std::int32_t>& pre = d.PRELINKS[col - 1];
  const std::size_t need = 2 * static_cast<std::size_t>(std::max(d.LINKCAP[col - 1], 1));
  if (pre.size() < need) pre.resize(need, 0);
  return pre.data();
}

// Level 1 becomes the root without children, and whatever the table held before is forgotten.
void FIRSTINTLEVEL(Job& job, std::int32_t col, std::int32_t code) {
  clearIndex(job, col);
  CLMAPCOL& c = column(job, col);
  std::int32_t* links = LEVELLINKS(job, col);
  links[0] = links[1] = 0;
  c.word(ClmapWord::kCount) = c.word(ClmapWord::kRoot) = c.word(ClmapWord::kLastFound) = 1;
  job.work.I(c.word(ClmapWord::kFirst)) = code;
}

// Works as FIRSTINTLEVEL does, except that the label goes through COPYLABEL, which enlarges the
// store if the column does not exist yet.
void FIRSTALPHALEVEL(Job& job, std::int32_t col, std::string_view label) {
  clearIndex(job, col);
  CLMAPCOL& c = column(job, col);
  std::int32_t* links = LEVELLINKS(job, col);
  links[0] = links[1] = 0;
  c.word(ClmapWord::kCount) = c.word(ClmapWord::kRoot) = c.word(ClmapWord::kLastFound) = 1;
  COPYLABEL(job, c.word(ClmapWord::kFirst), label);
}

// Tries the level found last, then the hash index, then the tree. A code met for the first time
// becomes level count + 1, so codes 30, 10, 20 get levels 1, 2, 3. On failure `level` is 0 and an
// abort is queued.
void FINDINTLEVEL(Job& job, std::int32_t col, std::int32_t code, std::int32_t& level) {
  CLMAPCOL& c = column(job, col);
  if (c.word(ClmapWord::kCount) == 0 && !job.data.TABLESPACKED) {
    FIRSTINTLEVEL(job, col, code);
    level = 1;
    return;
  }
  // Stays valid for the whole search: the codes move only in growIntTable, after the last use of
  // this pointer.
  const std::int32_t* codes = job.work.IPTR(c.word(ClmapWord::kFirst));
  if (c.word(ClmapWord::kCount) == 0) {
    QUEUEMESSAGE(job, "Failed to find factor level " + std::to_string(code), kAbort);
    level = 0;
    return;
  }
  // Spares the search when consecutive records carry the same code.
  if (c.word(ClmapWord::kLastFound) >= 1 && codes[c.word(ClmapWord::kLastFound) - 1] == code) {
    level = c.word(ClmapWord::kLastFound);
    return;
  }
  if (indexOf(job, col).NEWINAROW < kNewLevelsBeforeBypass) {
    const std::int32_t indexed =
        indexedLevel(syncedIndex(job, col), hashCode(code), [&](std::int32_t k) { return codes[k - 1] == code; });
    if (indexed > 0) {
      level = c.word(ClmapWord::kLastFound) = indexed;
      indexOf(job, col).NEWINAROW = 0;
      return;
    }
  }
  // A new code: the tree search finds its place.
  std::int32_t* links = LEVELLINKS(job, col);
  std::vector<std::int32_t>& path = job.data.LEVELPATH;
  std::int32_t node = c.word(ClmapWord::kRoot);
  std::int32_t depth = 0;
  int side = 1;
  // The path stores links with their signs, because TREEREBALANCE reads the colours from it. The
  // root goes in positive, which makes it black.
  path[depth++] = node;
  while (true) {
    if (depth > kMaxIntDepth) {
      std::ostream& out = CHANNEL(job, kKsl);
      out << " E24_780 " << code << ' ' << codes[node - 1];
      for (int k = 1; k <= 8; ++k) out << ' ' << c.word(k);
      out << '\n';
      jobcontrol::STOPRUN("Factor-level search tree is damaged (E24_780)");
    }
    const std::int32_t here = codes[node - 1];
    // Reached when the index was bypassed. Resetting the counter brings the index back into use at
    // the next search.
    if (code == here) {
      level = c.word(ClmapWord::kLastFound) = node;
      indexOf(job, col).NEWINAROW = 0;
      return;
    }
    side = code < here ? 1 : 2;
    const std::int32_t next = link(links, node, side);
    // The empty link is where the new code belongs; `depth` and `side` now describe that place for
    // insertNode.
    if (next == 0) break;
    node = std::abs(next);
    path[depth++] = next;
  }
  const std::int32_t n = c.word(ClmapWord::kCount) + 1;
  // A packed table has no free slots behind its codes, so an unknown code is an error there and
  // not a new level.
  if (job.data.TABLESPACKED || n > c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1) {
    QUEUEMESSAGE(job, "Failed to find factor level " + std::to_string(code), kAbort);
    level = 0;
    return;
  }
  c.word(ClmapWord::kCount) = n;
  job.work.I(c.word(ClmapWord::kFirst) + n - 1) = code;
  insertNode(job, col, n, depth, side);
  level = n;
  ++indexOf(job, col).NEWINAROW;
  // Growing after the insertion keeps a slot free for the next new code, so the test above fails
  // only if an earlier growth found no room.
  growIntTable(job, col);
  column(job, col).word(ClmapWord::kLastFound) = level;
}

// The label counterpart of FINDINTLEVEL. A negative `record` asks for a look-up alone, in which an
// unknown label is a failure; otherwise the label may be added, and `record` guides the growth of
// the table.
void FINDALPHALEVEL(Job& job, std::int32_t col, std::string_view label, std::int32_t& level,
                    std::int32_t record) {
  DATASTATE& d = job.data;
  CLMAPCOL& c = column(job, col);
  const std::int32_t len = d.LABELLEN;
  const std::int32_t first = c.word(ClmapWord::kFirst);
  if (c.word(ClmapWord::kCount) == 0 && record >= 0 && !d.TABLESPACKED) {
    FIRSTALPHALEVEL(job, col, label);
    level = 1;
    return;
  }
  if (c.word(ClmapWord::kCount) == 0) {
    QUEUEMESSAGE(job, "Failed to find factor level " + std::string(label), kAbort);
    level = 0;
    return;
  }
  // Equality follows compareLabel, so trailing blanks and characters beyond LABELLEN make no
  // difference.
  if (c.word(ClmapWord::kLastFound) >= 1 &&
      compareLabel(label, STOREDLABEL(job, first + c.word(ClmapWord::kLastFound) - 1).data(), len) == 0) {
    level = c.word(ClmapWord::kLastFound);
    return;
  }
  if (indexOf(job, col).NEWINAROW < kNewLevelsBeforeBypass) {
    const std::int32_t indexed =
        indexedLevel(syncedIndex(job, col), hashLabel(labelKey(label, len)), [&](std::int32_t k) {
          return compareLabel(label, STOREDLABEL(job, first + k - 1).data(), len) == 0;
        });
    if (indexed > 0) {
      level = c.word(ClmapWord::kLastFound) = indexed;
      indexOf(job, col).NEWINAROW = 0;
      return;
    }
  }
  // A new label: the tree search finds its place.
  std::int32_t* links = LEVELLINKS(job, col);
  std::int32_t node = c.word(ClmapWord::kRoot);
  std::int32_t depth = 0;
  int side = 1;
  // Label searches lengthen the path as needed instead of stopping at a fixed depth.
  ensurePath(job, depth);
  d.LEVELPATH[depth++] = node;
  while (true) {
    const int cmp = compareLabel(label, STOREDLABEL(job, first + node - 1).data(), len);
    if (cmp == 0) {
      level = c.word(ClmapWord::kLastFound) = node;
      indexOf(job, col).NEWINAROW = 0;
      return;
    }
    side = cmp < 0 ? 1 : 2;
    const std::int32_t next = link(links, node, side);
    if (next == 0) break;
    node = std::abs(next);
    ensurePath(job, depth);
    d.LEVELPATH[depth++] = next;
  }
  if (record < 0 || d.TABLESPACKED) {
    // For an all-blank label the search returns npos, and npos + 1 wraps to 0, which gives empty
    // text.
    std::string text(label.substr(0, label.find_last_not_of(' ') + 1));
    QUEUEMESSAGE(job, "Failed to find factor level " + text, kAbort);
    std::ostream& out = CHANNEL(job, kKsl);
    out << " E24_ACN";
    for (std::int32_t k = 1; k <= std::min(c.word(ClmapWord::kCount), 20); ++k)
      out << ' ' << k << ':' << link(links, k, 1) << ',' << link(links, k, 2);
    out << '\n';
    level = 0;
    return;
  }
  const std::int32_t n = c.word(ClmapWord::kCount) + 1;
  // Two separate limits: the columns reserved in the label store and the nodes with room for
  // links.
  if (n > c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1 || n > d.LINKCAP[col - 1]) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    level = 0;
    return;
  }
  c.word(ClmapWord::kCount) = n;
  COPYLABEL(job, first + n - 1, label);
  insertNode(job, col, n, depth, side);
  level = n;
  ++indexOf(job, col).NEWINAROW;
  // Comes last, since it can move both the links and the label store that the steps above use.
  growAlphaTable(job, col, record);
  column(job, col).word(ClmapWord::kLastFound) = level;
}

// x is a red node, `path` holds the signed links from the root to its parent, and `direction` is
// the side of x under that parent. Adding 10, 20, 30 as nodes 1, 2, 3 gives the path {1, -2} with
// direction 2; one rotation makes node 2 the root, with 1 and 3 as red children.
std::int32_t TREEREBALANCE(std::int32_t n, std::int32_t* links, std::int32_t& root,
                           std::int32_t* path, std::int32_t depth, std::int32_t direction) {
  std::int32_t x = n;
  // Only a red parent breaks the rule that no red node has a red child. The root is black, so a
  // red parent has a grandparent on the path.
  while (depth > 1 && path[depth - 1] < 0) {
    const std::int32_t p = std::abs(path[depth - 1]);
    const std::int32_t g = std::abs(path[depth - 2]);
    // Compared without sign, because the link to p is negative while p is red.
    const int d1 = std::abs(link(links, g, 1)) == p ? 1 : 2;
    const std::int32_t uncle = link(links, g, 3 - d1);
    std::int32_t parentOfG = 0;
    int d0 = 0;
    // With a path of two the grandparent is the root: no link leads to it, and `root` is updated
    // instead.
    if (depth >= 3) {
      parentOfG = std::abs(path[depth - 3]);
      d0 = std::abs(link(links, parentOfG, 1)) == g ? 1 : 2;
    }
    if (uncle < 0) {
      // Red uncle: recolour and continue two levels up.
      link(links, g, 3 - d1) = -uncle;
      // Storing p without a sign makes it black. The grandparent turns red below unless it is the
      // root, which stays black.
      link(links, g, d1) = p;
      if (depth > 2) link(links, parentOfG, d0) = -g;
      x = g;
      // The grandparent is now the red node to be checked, so its own side and the shortened path
      // take over.
      direction = d0;
      depth -= 2;
      continue;
    }
    // Links are copied with their signs, so a subtree keeps its colour when it changes parent. The
    // node moved to the top is stored positive, hence black, and the nodes below it negative.
    if (direction == d1) {
      // Outer grandchild: single rotation about the grandparent.
      link(links, g, d1) = link(links, p, 3 - d1);
      link(links, p, 3 - d1) = -g;
      if (depth == 2) root = p; else link(links, parentOfG, d0) = p;
    } else {
      // Inner grandchild: double rotation; x takes the grandparent's place.
      link(links, g, d1) = link(links, x, 3 - d1);
      link(links, p, direction) = link(links, x, d1);
      link(links, x, d1) = -p;
      link(links, x, 3 - d1) = -g;
      if (depth == 2) root = x; else link(links, parentOfG, d0) = x;
    }
    // One rotation is enough: the top of the rotated part is black, so it cannot clash with a red
    // node above.
    break;
  }
  return n;
}

// Walks the tree in order with its own stack and returns level numbers by ascending code or label.
// Codes 30, 10, 20 as levels 1, 2, 3 come back as 2, 3, 1.
std::vector<std::int32_t> LEVELORDER(Job& job, std::int32_t n, const std::int32_t* links,
                                     std::int32_t root) {
  std::vector<std::int32_t> out;
  out.reserve(static_cast<std::size_t>(std::max(n, 0)));
  std::vector<std::int32_t> stack;
  std::int32_t node = std::abs(root);
  // Bounded by n + 1 emitted nodes so that a damaged (cyclic) tree cannot loop for ever.
  while ((node != 0 || !stack.empty()) && static_cast<std::int32_t>(out.size()) <= n) {
    // The stack is bounded too, because a cycle among the left links would never leave this inner
    // loop.
    while (node != 0 && static_cast<std::int32_t>(stack.size()) <= n) {
      stack.push_back(node);
      node = std::abs(links[2 * (node - 1)]);
    }
    if (stack.empty()) break;
    node = stack.back();
    stack.pop_back();
    out.push_back(node);
    node = std::abs(links[2 * (node - 1) + 1]);
  }
  // A count other than n gives a warning, and the list is still returned, so its length can differ
  // from n.
  if (static_cast<std::int32_t>(out.size()) != n) {
    std::cout << " E77RBT\n";
    std::ostream& ksr = CHANNEL(job, kKsr);
    ksr << " Warning: Korvane seems confused when expanding lists of class labels.\n"
        << std::string(9, ' ')
        << "Please specify number of classes after !I  and  !A  for large factors.\n";
    if (job.TRACEFLAG != 0) CHANNEL(job, kKsl) << " E77 RPT error? " << n << ' ' << out.size() << '\n';
  }
  return out;
}

std::string LEVELLABEL(const Job& job, std::int32_t col, std::int32_t k) {
  if (k <= 0) return "NA";
  const CLMAPCOL& c = job.data.CLMAP[col - 1];
  // Levels beyond the count get a made-up name with the number padded to four digits: level 7 of a
  // table with 5 levels is Extra_0002.
  if (k > c.word(ClmapWord::kCount))
    return "Extra_" + std::to_string(10000 + k - c.word(ClmapWord::kCount)).substr(1);
  if (isIntTable(c)) return std::to_string(job.work.iwork[c.word(ClmapWord::kFirst) + k - 2]);
  std::string_view s = STOREDLABEL(job, c.word(ClmapWord::kFirst) + k - 1);
  return std::string(s.substr(0, s.find_last_not_of(' ') + 1));
}

// Gives each table an area in IWORK after IWUSED, in VARTABLE order, with room for the levels
// still to come from the data. Links built so far are copied in from PRELINKS.
bool LAYOUTLEVELTABLES(Job& job) {
  DATASTATE& d = job.data;
  std::int64_t next = job.work.IWUSED + 1;
  std::int32_t nextLabel = 1;
  bool anyLabels = false;
  for (std::int32_t e = 1; e <= d.NVARS; ++e) {
    VARREC& v = d.VARTABLE[e - 1];
    // The walk ends at the first entry of kind kBuiltin or above, so entries after it are not laid
    // out.
    if (v.word(VarWord::kKind) >= kBuiltin) break;
    const std::int32_t col = v.word(VarWord::kTable);
    if (col <= 0 || col > d.CLMAPUSED) continue;
    CLMAPCOL& c = column(job, col);
    if (c.word(ClmapWord::kOwner) != e) continue;  // a table shared with an earlier entry
    const std::int32_t kind = v.word(VarWord::kKind);
    std::int64_t linkNodes = 0;
    // Each record could bring a new code, so there is room for DATACAPACITY levels. With next = 1
    // and 1000 records, links take words 1..2000 and codes 2001..3000.
    if (kind == kIntFactor) {
      linkNodes = d.DATACAPACITY;
      if (next + 3 * linkNodes - 1 > job.work.WORKSIZE) break;
      c.word(ClmapWord::kFirst) = static_cast<std::int32_t>(next + 2 * linkNodes);
      c.word(ClmapWord::kLast) = static_cast<std::int32_t>(next + 3 * linkNodes - 1);
    } else if (kind == kAlphaFactor || (kind == kVariate && c.word(ClmapWord::kCount) > 0)) {
      anyLabels = true;
      const std::int32_t count = c.word(ClmapWord::kCount);
      // No labels yet: columns are reserved for the declared number of levels plus 10.
      if (count == 0) {
        c.word(ClmapWord::kFirst) = nextLabel;
        c.word(ClmapWord::kLast) = nextLabel + v.word(VarWord::kLevels) + 9;
      } else if (c.word(ClmapWord::kFirst) < nextLabel) {
        const std::int32_t size = c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1;
        if (d.LABELCAPACITY < nextLabel + size - 1) GROWLABELS2(job, nextLabel + size + 100);
        const std::size_t len = static_cast<std::size_t>(d.LABELLEN);
        if (job.TRACEFLAG != 0)
          for (std::int32_t k = count; k >= 1; --k)
            CHANNEL(job, job.LISTUNIT) << " Moving " << STOREDLABEL(job, c.word(ClmapWord::kFirst) + k - 1)
                                       << fmtI(c.word(ClmapWord::kFirst) + k - 1, 9) << fmtI(nextLabel + k - 1, 9)
                                       << '\n';
        std::memmove(d.LABELSTORE.data() + (nextLabel - 1) * len,
                     d.LABELSTORE.data() + (c.word(ClmapWord::kFirst) - 1) * len, size * len);
        c.word(ClmapWord::kFirst) = nextLabel;
        c.word(ClmapWord::kLast) = nextLabel + size - 1;
      }
      nextLabel = c.word(ClmapWord::kLast) + 1;
      // A variate's table gets as many nodes as it has labels. A factor gets one for each possible
      // record, and no fewer than its label columns.
      linkNodes = kind == kVariate
                      ? std::max(count, 1)
                      : std::max<std::int64_t>(d.DATACAPACITY,
                                               c.word(ClmapWord::kLast) - c.word(ClmapWord::kFirst) + 1);
    } else {
      continue;
    }
    if (next + 2 * linkNodes - 1 > job.work.WORKSIZE) {
      // Set past the end of IWORK so that the test after the loop reports the shortage.
      next = job.work.WORKSIZE + 1;
      break;
    }
    std::vector<std::int32_t>& pre = d.PRELINKS[col - 1];
    const std::size_t copy = std::min(pre.size(), 2 * static_cast<std::size_t>(c.word(ClmapWord::kCount)));
    // Copied before kLinks is set: from then on LEVELLINKS looks in IWORK, and the vector can be
    // released.
    std::copy_n(pre.begin(), copy, job.work.IPTR(next));
    if (copy > 0 && job.LISTUNIT == kKsl) {
      for (std::size_t k = 0; k < std::min<std::size_t>(copy, 8); ++k) CHANNEL(job, kKsl) << fmtI(pre[k], 9);
      CHANNEL(job, kKsl) << '\n';
    }
    pre.clear();
    pre.shrink_to_fit();
    c.word(ClmapWord::kLinks) = static_cast<std::int32_t>(next);
    d.LINKCAP[col - 1] = static_cast<std::int32_t>(linkNodes);
    next += kind == kIntFactor ? 3 * linkNodes : 2 * linkNodes;
  }
  if (next - 1 > job.work.WORKSIZE) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, kAbort);
    return false;
  }
  // The last word in use; growing tables push this mark up through shiftLaterTables.
  d.TABLESEND = next - 1;
  d.TABLESLAIDOUT = true;
  d.TABLESPACKED = false;
  if (job.LISTUNIT == kKsl) listHeaders(job, CHANNEL(job, kKsl), "CLASSMAPS");
  if (anyLabels) {
    // The first allocation goes through GROWLABELS, which also rounds the label length and counts
    // the declared levels.
    if (d.LABELSTORE.empty()) return GROWLABELS(job, nextLabel - 1);
    if (d.LABELCAPACITY < nextLabel - 1) GROWLABELS2(job, nextLabel - 1);
  }
  return true;
}

// Closes the gaps once no more levels are expected: each table shrinks to its count and moves down
// behind IWUSED. An integer table with 12 levels and room for 1000 goes from 3000 words to 36.
// Label columns stay where they are.
void PACKLEVELTABLES(Job& job) {
  DATASTATE& d = job.data;
  for (std::int32_t e = 1; e <= d.NVARS; ++e) {
    const VARREC& v = d.VARTABLE[e - 1];
    if (v.word(VarWord::kKind) >= kBuiltin) break;
    const std::int32_t col = v.word(VarWord::kTable);
    if (col <= 0 || col > d.CLMAPUSED) continue;
    CLMAPCOL& c = column(job, col);
    // A shared table is moved once, through its owner; without links in IWORK there is nothing to
    // move.
    if (c.word(ClmapWord::kOwner) != e || c.word(ClmapWord::kLinks) <= 0) continue;
    const std::int64_t count = c.word(ClmapWord::kCount);
    std::int64_t dest = job.work.IWUSED + 1;
    // Links go first and codes second. The links move down into space already vacated, so the
    // codes above them are not overwritten before their turn.
    moveFieldIds(job, dest, c.word(ClmapWord::kLinks), 2 * count);
    c.word(ClmapWord::kLinks) = static_cast<std::int32_t>(dest);
    job.work.IWUSED += 2 * count;
    if (isIntTable(c)) {
      dest = job.work.IWUSED + 1;
      moveFieldIds(job, dest, c.word(ClmapWord::kFirst), count);
      c.word(ClmapWord::kFirst) = static_cast<std::int32_t>(dest);
      c.word(ClmapWord::kLast) = static_cast<std::int32_t>(dest + count - 1);
      job.work.IWUSED += count;
    }
    d.LINKCAP[col - 1] = static_cast<std::int32_t>(count);
  }
  d.TABLESEND = job.work.IWUSED;
  // From here on both searches treat an unknown code or label as a failure, since the next table
  // follows without a gap.
  d.TABLESPACKED = true;
}

bool GROWLABELS(Job& job, std::int32_t needed) {
  DATASTATE& d = job.data;
  std::int64_t capacity;
  if (d.LABELSTORE.empty()) {
    // Rounds the label length up to a multiple of 4, so 10 becomes 12. This is done only while the
    // store is empty, because columns are found by multiplying with this length.
    d.LABELLEN = (d.LABELLEN + 3) / 4 * 4;
    // The first size is 100 columns plus the declared levels and 10 more for each label factor,
    // raised if `needed` is larger.
    capacity = 100;
    for (std::int32_t e = 1; e <= d.NVARS; ++e) {
      const VARREC& v = d.VARTABLE[e - 1];
      if (v.word(VarWord::kKind) == kAlphaFactor && v.word(VarWord::kTable) > 0)
        capacity += v.word(VarWord::kLevels) + 10;
    }
    if (capacity < needed) capacity = needed + 100LL;
  } else {
    // Keeps at least 100 columns spare beyond the request, so that small additions do not each
    // enlarge the store.
    if (needed + 100 <= d.LABELCAPACITY) return true;
    capacity = std::max<std::int64_t>(needed + 100LL, d.LABELCAPACITY + 100LL);
  }
  resizeOnHugePages(d.LABELSTORE, static_cast<std::size_t>(capacity) * d.LABELLEN, ' ');
  d.LABELCAPACITY = static_cast<std::int32_t>(capacity);
  return true;
}

// Enlarges the store at each call, by 100 columns or to `needed`, whichever is more, so callers
// test the capacity first. Views from STOREDLABEL may dangle afterwards.
std::int32_t GROWLABELS2(Job& job, std::int32_t needed) {
  DATASTATE& d = job.data;
  if (d.LABELSTORE.empty()) d.LABELLEN = (d.LABELLEN + 3) / 4 * 4;
  const std::int32_t capacity = std::max(d.LABELCAPACITY + 100, needed);
  resizeOnHugePages(d.LABELSTORE, static_cast<std::size_t>(capacity) * d.LABELLEN, ' ');
  d.LABELCAPACITY = capacity;
  return capacity;
}

// `label` must not be a view into the store itself, because growing the store can release the
// memory it points to.
void COPYLABEL(Job& job, std::int32_t columnNo, std::string_view label) {
  DATASTATE& d = job.data;
  if (columnNo > d.LABELCAPACITY) GROWLABELS2(job, columnNo + 100);
  char* slot = d.LABELSTORE.data() + static_cast<std::size_t>(columnNo - 1) * d.LABELLEN;
  // A longer label is cut at LABELLEN, a shorter one padded with blanks; compareLabel relies on
  // that padding.
  const std::size_t n = std::min(label.size(), static_cast<std::size_t>(d.LABELLEN));
  std::memcpy(slot, label.data(), n);
  std::memset(slot + n, ' ', d.LABELLEN - n);
}

// The view covers the full width with its trailing blanks and is valid until the store grows.
std::string_view STOREDLABEL(const Job& job, std::int32_t columnNo) {
  const DATASTATE& d = job.data;
  return std::string_view(d.LABELSTORE.data() + static_cast<std::size_t>(columnNo - 1) * d.LABELLEN,
                          static_cast<std::size_t>(d.LABELLEN));
}

// Text that does not begin with a quote is left alone. Otherwise the quoted part becomes the whole
// text, and what follows the closing quote is dropped: "Plot No " gives Plot_No.
void QUOTEDNAME(std::string& text) {
  if (text.empty() || text[0] != '"') return;
  // At most 63 characters after the opening quote are kept, and without a closing quote all of
  // those count as the name.
  std::string inner = text.substr(1, std::min<std::size_t>(63, text.size() - 1));
  const std::size_t close = inner.find('"');
  if (close != std::string::npos) inner.resize(close);
  const std::size_t last = inner.find_last_not_of(' ');
  if (last == std::string::npos) {
    text.clear();
    return;
  }
  inner.resize(last + 1);
  // Comes after trimming, so trailing blanks do not turn into underscores.
  std::replace(inner.begin(), inner.end(), ' ', '_');
  text = inner;
}

}  // namespace korvane::datainput
