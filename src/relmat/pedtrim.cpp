// Trimming of the pedigree to the relatives of the individuals with data (!TRIM): the
// identifiers of a data file are marked, and with a keep value the birth order is cut to
// them and that many generations of their ancestors, dropping ancestors that lead to one
// individual only. The kept identifiers come first; the others lie beyond the count.
#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/scanners.h"
#include "jobcontrol/tokenizers.h"
#include "relmat/pedigree.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr std::int32_t kMaxKeep = 50;      // keep values above this ...
constexpr std::int32_t kKeepAbove50 = 10;  // ... become 10 generations
constexpr std::int32_t kAllGenerations = 1000;
constexpr std::int32_t kMaxTrimErrors = 10;
constexpr std::size_t kTrimLineWidth = 5200;

struct TrimRequest {
  bool comma = false;
  std::int32_t skip = 0;
  std::string fileName;
  std::int32_t field = 1;
};

TrimRequest parseRequest(Job& job, PEDOPTIONS& o) {
  TrimRequest t;
  job.line.set(o.trimRequest);
  job.line.JOBLINELEN = static_cast<std::int32_t>(jobcontrol::trimRight(job.line.JOBLINE).size()) + 1;
  float real = 0.0f;
  t.comma = jobcontrol::FINDQUALVALUE(job, "!CSV", real) != 0;
  o.trim = -1;
  if (job.line.JOBLINE.find("!KE") != std::string::npos) {
    o.trim = jobcontrol::FINDQUALVALUE(job, "!KE", real);
    if (o.trim > kMaxKeep) o.trim = kKeepAbove50;
  }
  job.QUOTEERRORS = 0;
  job.BLANKSFIXED = 0;
  jobcontrol::FINDQUALVALUE(job, "!NO", real);  // read by the cut; blanked here
  t.skip = jobcontrol::FINDQUALVALUE(job, "!SK", real);
  int pos = static_cast<int>(job.line.JOBLINE.find(' ')) + 1;
  std::string name;
  jobcontrol::NEXTFIELD(job, job.line.JOBLINE, pos, name, ',', 0, jobcontrol::kJobLineWidth);
  t.fileName = name;
  t.field = std::max(jobcontrol::NEXTNUMBER(job, pos, real, 1, 0), 1);
  if ((t.fileName + " ").find(".csv ") != std::string::npos) t.comma = true;
  return t;
}

// Marks (word 9 := 1) the identifiers of the data file; identifiers that the pedigree does
// not hold are errors.
void readDataIds(Job& job, const PEDOPTIONS& o, const TrimRequest& t, std::ifstream& in) {
  PEDSTATE& P = job.ped;
  const std::int32_t held = P.tree.COUNT;
  std::string line, id;
  while (std::getline(in, line)) {
    if (line.size() > kTrimLineWidth) line.resize(kTrimLineWidth);
    if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    if (line.substr(0, 20).find_first_not_of(' ') == std::string::npos) continue;
    const int width = std::max<int>(static_cast<int>(line.size()) + 2, jobcontrol::kJobLineWidth);
    int pos = 1;
    for (std::int32_t f = 1; f <= t.field; ++f)
      jobcontrol::NEXTFIELD(job, line, pos, id, ',', t.comma ? jobcontrol::kDelimitedFields : 0, width);
    if (o.upper) NORMALISEID(id);
    if (!PEDSTOREROOM(job, P.tree.COUNT + 1, P.tree.POOLUSED + kIdWords)) return;
    const std::int32_t k = PEDLOOKUP(job, id, 0, 0);
    if (k == 0) continue;
    if (k > held) {
      job.JOBSTATUS = job.PHASECODE;
      ++job.ERRORCOUNT;
      CHANNEL(job, kKsr) << " Error: Identifier " << id << " found in the TRIM data file\n"
                         << std::string(8, ' ') << "but not in the pedigree.\n";
      if (job.ERRORCOUNT > kMaxTrimErrors) return;
      continue;
    }
    P.rec(k).word(kMark) = 1;
  }
}

// Ancestors of the marked identifiers: their generation distance + 1 (smallest over all
// paths) in word 9, and in word 10 the one offspring through which they were reached, or
// -1 once reached through two.
void markAncestors(PEDSTATE& P, std::int32_t n) {
  for (std::int32_t p = n; p >= 1; --p) {
    const std::int32_t x = P.rec(p).word(kOrderList);
    const std::int32_t g = P.rec(x).word(kMark);
    if (g < 1) continue;
    for (const PedWord w : {kSire, kDam}) {
      const std::int32_t q = P.rec(x).word(w);
      if (q <= 0) continue;
      PEDREC& r = P.rec(q);
      if (r.word(kMark) == 0) {
        r.word(kMark) = g + 1;
        r.word(kWork) = x;
      } else if (r.word(kMark) > 1) {
        r.word(kMark) = std::min(r.word(kMark), g + 1);
        if (r.word(kWork) != x) r.word(kWork) = -1;
      }
    }
  }
}

void clearSlot(PEDREC& offspring, std::int32_t parent) {
  if (offspring.word(kSire) == parent)
    offspring.word(kSire) = 0;
  else if (offspring.word(kDam) == parent)
    offspring.word(kDam) = 0;
}

void drop(PEDREC& r) { r.word(kMark) = r.word(kWork) = 0; }

// The cut in birth order; returns the kept identifiers in order and counts the new bases.
std::vector<std::int32_t> cut(PEDSTATE& P, std::int32_t n, std::int32_t K, bool keepSingles, std::int64_t& bases) {
  std::vector<std::int32_t> kept;
  for (std::int32_t p = 1; p <= n; ++p) {
    const std::int32_t x = P.rec(p).word(kOrderList);
    PEDREC& r = P.rec(x);
    const std::int32_t g = r.word(kMark);
    if (g >= K) {
      r.word(kSire) = r.word(kDam) = 0;
      if (g > K) {
        drop(r);
        continue;
      }
    }
    if (g < 1) continue;
    const std::int32_t o = r.word(kWork);
    if (!keepSingles && g > 1 && r.word(kSire) == 0 && r.word(kDam) == 0 && o > 0 &&
        P.rec(o).word(kSire) != P.rec(o).word(kDam)) {
      drop(r);
      clearSlot(P.rec(o), x);
      ++bases;
      continue;
    }
    kept.push_back(x);
  }
  return kept;
}

// Ancestors without parents that have exactly one kept offspring (not a selfing of
// themselves) are dropped too; offspring counts are taken over the kept list.
void dropSingleParents(PEDSTATE& P, std::vector<std::int32_t>& kept, std::int64_t& bases) {
  std::vector<std::int32_t> offspring(P.PED.size() + 1, 0), only(P.PED.size() + 1, 0);
  std::vector<char> selfed(P.PED.size() + 1, 0);
  for (const std::int32_t y : kept) {
    const std::int32_t s = P.rec(y).word(kSire), t = P.rec(y).word(kDam);
    if (s > 0 && s == t) selfed[s] = 1;
    for (const std::int32_t q : {s, t == s ? 0 : t}) {
      if (q <= 0) continue;
      ++offspring[q];
      only[q] = y;
    }
  }
  bool dropped = false;
  for (const std::int32_t x : kept) {
    PEDREC& r = P.rec(x);
    if (r.word(kMark) == 1 || r.word(kSire) != 0 || r.word(kDam) != 0) continue;
    if (offspring[x] != 1 || selfed[x]) continue;
    drop(r);
    clearSlot(P.rec(only[x]), x);
    ++bases;
    dropped = true;
  }
  if (dropped) std::erase_if(kept, [&](std::int32_t x) { return P.rec(x).word(kMark) <= 0; });
}

}  // namespace

void TRIMREADDATA(Job& job, PEDOPTIONS& o) {
  const TrimRequest t = parseRequest(job, o);
  std::ifstream in(t.fileName);
  std::string skipped;
  bool ok = static_cast<bool>(in);
  for (std::int32_t s = 0; ok && s < t.skip; ++s) ok = static_cast<bool>(std::getline(in, skipped));
  if (!ok) {
    CHANNEL(job, kKsr) << " Note: Ignoring " << jobcontrol::trimRight(o.trimRequest) << '\n'
                       << std::string(9, ' ') << "File not found\n";
    o.trim = -1;
  } else {
    readDataIds(job, o, t, in);
  }
  if (job.QUOTEERRORS >= 1) QUEUEMESSAGE(job, "Unmatched quote found while reading !TRIM data.", jobcontrol::kError);
  if (job.BLANKSFIXED >= 1)
    QUEUEMESSAGE(job, "Embedded blanks in !TRIM data changed to UnderScore", jobcontrol::kWarning);
}

std::int32_t TRIMPRUNE(Job& job, const PEDOPTIONS& o, std::int32_t n) {
  PEDSTATE& P = job.ped;
  const bool keepSingles = o.trimRequest.find("!NO") != std::string::npos;
  markAncestors(P, n);
  std::int64_t withData = 0;
  for (std::int32_t k = 1; k <= n; ++k) withData += P.rec(k).word(kMark) == 1;
  CHANNEL(job, kKsr) << jobcontrol::fmtI(withData, 10) << " individuals have a record in the data file\n";
  const std::int32_t K = o.trim >= 0 ? o.trim + 1 : kAllGenerations;
  std::int64_t bases = 0;
  std::vector<std::int32_t> kept = cut(P, n, K, keepSingles, bases);
  if (!keepSingles) dropSingleParents(P, kept, bases);
  const std::int32_t nkeep = static_cast<std::int32_t>(kept.size());
  if (nkeep < n) {
    std::ostream& out = CHANNEL(job, kKsr);
    out << " Note: " << n - nkeep << " individuals trimmed from the pedigree, " << nkeep << " kept.\n";
    if (bases > 0)
      out << std::string(7, ' ') << bases << " were (new?) base individuals with only one offspring in the pedigree.\n";
    std::vector<std::int32_t> order = kept;
    for (std::int32_t p = 1; p <= n; ++p) {
      const std::int32_t x = P.rec(p).word(kOrderList);
      if (P.rec(x).word(kMark) <= 0) order.push_back(x);
    }
    for (std::int32_t p = 1; p <= n; ++p) {
      P.rec(p).word(kOrderList) = order[p - 1];
      P.rec(order[p - 1]).word(kPosition) = p;
    }
  }
  return nkeep;
}

}  // namespace korvane::relmat
