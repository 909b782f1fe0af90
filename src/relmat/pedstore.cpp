// The pedigree identifier store: identifier texts as 8-character words packed into 64-bit
// keys, ten-word records numbered in order of first appearance, and a red-black search tree
// whose nodes are the identifier numbers and whose links (colour in their sign) lie in IWORK.
// One look-up serves the pedigree reader, the trimming and the data reader.
#include <algorithm>
#include <cstdlib>
#include <new>
#include <ostream>

#include "datainput/levels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtA;
using jobcontrol::fmtI;
using jobcontrol::QUEUEMESSAGE;

namespace {

using Key = std::array<std::uint64_t, kIdWords>;
constexpr std::uint64_t kBlankWord = 0x2020202020202020ULL;
constexpr std::int32_t kMaxConflicts = 20;

// The eight words of a 64-character field (cut or blank padded) and the number in use: the
// words before the first blank one (the first always counts).
int packId(std::string_view text, Key& key) {
  for (int w = 0; w < kIdWords; ++w) {
    std::uint64_t v = 0;
    for (int c = 0; c < 8; ++c) {
      const std::size_t i = static_cast<std::size_t>(w) * 8 + c;
      v = (v << 8) | static_cast<unsigned char>(i < text.size() ? text[i] : ' ');
    }
    key[w] = v;
  }
  int n = 1;
  while (n < kIdWords && key[n] != kBlankWord) ++n;
  return n;
}

std::string unpackWord(std::uint64_t v) {
  std::string s(8, ' ');
  for (int c = 7; c >= 0; --c, v >>= 8) s[c] = static_cast<char>(v & 0xFF);
  return s;
}

// Orders the sought key against the stored text of node k: the stored words decide first,
// then the number of words.
int compareWithNode(const PEDSTATE& P, const Key& key, int words, std::int32_t k) {
  const std::uint64_t first = P.FIRSTWORD[static_cast<std::size_t>(k) - 1];
  if (key[0] != first) return key[0] < first ? -1 : 1;
  const PEDREC& r = P.rec(P.rec(k).word(kRecordOf));
  const std::uint64_t* stored = P.PEDNAMES.data() + (r.word(kTextStart) - 1);
  const int n = r.word(kTextWords);
  for (int i = 0; i < n; ++i)
    if (key[i] != stored[i]) return key[i] < stored[i] ? -1 : 1;
  return words < n ? -1 : (words > n ? 1 : 0);
}

// A name of the conflict message: a blank and the first 8 characters, or the first 9.
std::string conflictName(const Job& job, std::int32_t k, bool wide) {
  const std::string text = k > 0 ? PEDIDTEXT(job, job.ped.rec(k).word(kRecordOf)) : "0";
  if (wide) return jobcontrol::padText(text, 9);
  std::string name(1, ' ');
  return name.append(jobcontrol::padText(text, 8));
}

void reportConflict(Job& job, std::int32_t k, std::int32_t sire, std::int32_t dam) {
  const PEDREC& r = job.ped.rec(k);
  const bool wide = sire > 0 && dam > 0 && r.word(kTextWords) > 1;
  std::ostream& out = CHANNEL(job, kKsr);
  out << "Pedigree conflict for " << conflictName(job, k, wide) << conflictName(job, r.word(kSire), wide)
      << conflictName(job, r.word(kDam), wide) << " given again as " << conflictName(job, sire, wide)
      << conflictName(job, dam, wide) << "\n or " << conflictName(job, k, wide)
      << " appears as a parent before its parents are defined.\n";
  if (wide) {
    out << "E25PedDet" << fmtI(k, 7) << fmtI(sire, 7) << fmtI(dam, 7);
    for (int w = 1; w <= 6; ++w) out << fmtI(r.word(w), 7);
    out << '\n';
  }
  ++job.ERRORCOUNT;
  if (job.ERRORCOUNT > kMaxConflicts) QUEUEMESSAGE(job, "Pedgigree errors: giving up.", jobcontrol::kAbort);
}

// Records the given parents of a known identifier: a recorded 0 is filled, a different known
// parent is a conflict (one per call, whichever parents differ).
void checkParents(Job& job, std::int32_t k, std::int32_t sire, std::int32_t dam) {
  PEDREC& r = job.ped.rec(k);
  bool conflict = false;
  for (const auto& [word, given] : {std::pair{kSire, sire}, std::pair{kDam, dam}}) {
    if (given <= 0) continue;
    if (r.word(word) == 0)
      r.word(word) = given;
    else if (r.word(word) != given)
      conflict = true;
  }
  if (conflict) reportConflict(job, k, sire, dam);
}

// Appends identifier n + 1 with its text and parents; 0 (with the Abort queued) when the
// tables or the links do not fit.
std::int32_t insertId(Job& job, const Key& key, int words, std::int32_t sire, std::int32_t dam) {
  PEDSTATE& P = job.ped;
  PEDIDTREE& T = P.tree;
  const std::int32_t k = T.COUNT + 1;
  if (!PEDSTOREROOM(job, k, T.POOLUSED + words)) return 0;
  if (T.LINKPOS + 2LL * k - 1 > job.work.WORKSIZE) {
    QUEUEMESSAGE(job, jobcontrol::kWorkspaceAbort, jobcontrol::kAbort);
    return 0;
  }
  std::copy_n(key.begin(), words, P.PEDNAMES.begin() + T.POOLUSED);
  P.FIRSTWORD[static_cast<std::size_t>(k) - 1] = key[0];
  PEDREC& r = P.rec(k);
  r = PEDREC{};
  r.word(kSire) = sire;
  r.word(kDam) = dam;
  r.word(kTextStart) = static_cast<std::int32_t>(T.POOLUSED + 1);
  r.word(kTextWords) = words;
  r.word(kRecordOf) = k;
  r.word(kOrderList) = k;
  T.COUNT = k;
  T.POOLUSED += words;
  std::int32_t* links = job.work.IPTR(T.LINKPOS);
  links[2 * (k - 1)] = links[2 * (k - 1) + 1] = 0;
  return k;
}

}  // namespace

bool UNKNOWNID(std::string_view text) {
  const std::size_t end = std::min<std::size_t>(text.size(), 8);
  std::string_view head = text.substr(0, end);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  if (text.size() > 8 && text.substr(8).find_first_not_of(' ') != std::string_view::npos) return false;
  return head.empty() || head == "0" || head == "*" || head == "." || head == "NA";
}

void NORMALISEID(std::string& text) {
  const std::size_t last = text.find_last_not_of(' ');
  if (last == std::string::npos) return;
  for (std::size_t i = 0; i <= last; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ')
      text[i] = '_';
    else if (c > 96)
      text[i] = static_cast<char>(c - 32);
  }
}

void PEDSTORERESET(Job& job, std::int64_t pathPos) {
  PEDIDTREE& T = job.ped.tree;
  T.COUNT = 0;
  T.POOLUSED = 0;
  T.ROOT = 1;
  T.PATHPOS = pathPos;
  T.LINKPOS = pathPos + kTreePath;
  job.ped.extras = PEDEXTRAS{};
}

bool PEDSTOREROOM(Job& job, std::int64_t records, std::int64_t words) {
  PEDSTATE& P = job.ped;
  PEDIDTREE& T = P.tree;
  try {
    if (records > T.RECORDCAPACITY) {
      T.RECORDCAPACITY = std::max(records, 2 * T.RECORDCAPACITY);
      if (static_cast<std::int64_t>(P.PED.size()) < T.RECORDCAPACITY) P.PED.resize(T.RECORDCAPACITY);
      if (static_cast<std::int64_t>(P.FIRSTWORD.size()) < T.RECORDCAPACITY) P.FIRSTWORD.resize(T.RECORDCAPACITY);
    }
  } catch (const std::bad_alloc&) {
    QUEUEMESSAGE(job, "Failed to acquire workspace for Pedigree table", jobcontrol::kAbort);
    return false;
  }
  try {
    if (words > T.POOLCAPACITY) {
      T.POOLCAPACITY = std::max(words, 2 * T.POOLCAPACITY);
      if (static_cast<std::int64_t>(P.PEDNAMES.size()) < T.POOLCAPACITY) P.PEDNAMES.resize(T.POOLCAPACITY);
    }
  } catch (const std::bad_alloc&) {
    QUEUEMESSAGE(job, "Failed to acquire workspace for Pedigree names", jobcontrol::kAbort);
    return false;
  }
  return true;
}

std::int32_t PEDLOOKUP(Job& job, std::string_view id, std::int32_t sire, std::int32_t dam) {
  if (UNKNOWNID(id)) return 0;
  PEDSTATE& P = job.ped;
  PEDIDTREE& T = P.tree;
  Key key;
  const int words = packId(id.substr(0, std::min<std::size_t>(id.size(), kIdWidth)), key);
  if (T.COUNT == 0) {
    if (sire < 0) return kNotInPedigree;
    const std::int32_t k = insertId(job, key, words, sire, dam);
    if (k == 1) T.ROOT = 1;
    return k;
  }
  std::int32_t* links = job.work.IPTR(T.LINKPOS);
  std::int32_t* path = job.work.IPTR(T.PATHPOS);
  std::int32_t node = std::abs(T.ROOT);
  std::int32_t depth = 0;
  path[depth++] = node;
  int side = 0;
  for (;;) {
    const int c = compareWithNode(P, key, words, node);
    if (c == 0) {
      if (sire >= 0) checkParents(job, node, sire, dam);
      return node;
    }
    side = c < 0 ? 1 : 2;
    const std::int32_t child = links[2 * (node - 1) + side - 1];
    if (child == 0) break;
    if (depth == kTreePath) {
      QUEUEMESSAGE(job, "Pedigree identifier tree is too deep", jobcontrol::kAbort);
      return 0;
    }
    path[depth++] = child;
    node = std::abs(child);
  }
  if (sire < 0) return kNotInPedigree;
  const std::int32_t k = insertId(job, key, words, sire, dam);
  if (k == 0) return 0;
  links[2 * (node - 1) + side - 1] = -k;
  std::int32_t root = T.ROOT;
  datainput::TREEREBALANCE(k, links, root, path, depth, side);
  T.ROOT = std::abs(root);
  return k;
}

std::string PEDIDTEXT(const Job& job, std::int32_t record) {
  const PEDREC& r = job.ped.rec(record);
  std::string text;
  for (int w = 0; w < r.word(kTextWords); ++w) text += unpackWord(job.ped.PEDNAMES[r.word(kTextStart) - 1 + w]);
  return std::string(jobcontrol::trimRight(text));
}

void LISTPEDIDS(Job& job, std::int32_t m) {
  std::ostream& out = CHANNEL(job, job.LISTUNIT);
  for (std::int32_t p = 1; p <= m; ++p) {
    const PEDREC& r = job.ped.rec(p);
    out << "E25_52";
    for (int w = 1; w <= 8; ++w) out << fmtI(r.word(w), 5);
    const std::uint64_t* text = job.ped.PEDNAMES.data() + (r.word(kTextStart) - 1);
    out << fmtA(unpackWord(text[0]), 10) << fmtA(r.word(kTextWords) > 1 ? unpackWord(text[1]) : "", 10) << '\n';
  }
}

}  // namespace korvane::relmat
