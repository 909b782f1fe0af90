// Missing-value patterns of multivariate residual sections.
#include "reml/patterns.h"

#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/structures.h"

namespace korvane::reml {

using model::kClassDiagonal;
using model::kClassUnstructured;
using model::LINKFIRSTRECORD;
using model::LINKRECORDCOUNT;
using model::StrucWord;
using model::TermWord;
using model::VNAME;

namespace {

// Both lists break after nine numbers, so a line of the second one holds three whole patterns as
// mask, record and count.
void trace(Job& job, const MVPATTERNLIST& mv) {
  std::ostream& o = jobcontrol::CHANNEL(job, job.LISTUNIT);
  auto list = [&](const std::vector<std::int32_t>& v) {
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k % 9 == 0) o << (k == 0 ? "Ecodes" : "\n      ");
      o << jobcontrol::fmtI(v[k], 7);
    }
    o << '\n';
  };
  list(mv.UNITPATTERN);
  std::vector<std::int32_t> triples;
  for (const auto& e : mv.TABLE) triples.insert(triples.end(), {e.MASK, e.RECORD, e.COUNT});
  list(triples);
}

}  // namespace

// The response is the first stored entry of a design row, and the scan stops at the first one
// exactly equal to the code.
bool HASMISSINGRESPONSES(const model::DESIGNSTORE& design) {
  for (std::int64_t r = 1; r <= design.ROWS(); ++r)
    if (design.DESIGNVAL[design.DESIGNPTR[r - 1] - 1] == MISSINGVALUE8) return true;
  return false;
}

// The result is built in a local list and moved into mv only after the last term, so the early
// return for an unusable term leaves mv cleared, not half filled.
void MVPATTERNS(Job& job, const model::DESIGNSTORE& design, MVPATTERNLIST& mv) {
  const auto& m = job.model;
  const std::int32_t T = m.NTRAITS;
  mv = MVPATTERNLIST{};
  std::int32_t full = 0;
  // With T = 3 the complete mask is 2 + 4 + 8 = 14; bit 0 stays unused.
  for (std::int32_t t = 1; t <= T; ++t) full |= 1 << t;
  MVPATTERNLIST out;
  std::int64_t row = 0;  // design rows before the term
  for (const model::TERMREC& term : m.RESIDTERMS) {
    const std::int32_t e = term.word(TermWord::kLink), s = LINKFIRSTRECORD(e);
    // Records count from 1, so STRUC[s] is the term's second component, the trait matrix, and
    // STRUC[s - 1] the units.
    const bool usable = LINKRECORDCOUNT(e) == 2 && s >= 1 && s < static_cast<std::int32_t>(m.STRUC.size()) &&
                        (m.STRUC[s].word(StrucWord::kClass) == kClassDiagonal ||
                         m.STRUC[s].word(StrucWord::kClass) == kClassUnstructured) &&
                        m.STRUC[s].word(StrucWord::kDimension) == T;
    if (!usable) {
      jobcontrol::QUEUEMESSAGE(
          job,
          "Missing value pattern checking not available for " + VNAME(job, term.word(TermWord::kVariable)),
          jobcontrol::kWarning);
      return;
    }
    const std::int32_t record = s + 1;
    const std::size_t first = out.TABLE.size();
    // Entered with count 0 before any unit is read, so the complete pattern exists even when no
    // unit has it.
    out.TABLE.push_back({full, record, 0});
    for (std::int32_t unit = 1; unit <= m.STRUC[s - 1].word(StrucWord::kDimension); ++unit) {
      std::int32_t mask = 0;
      for (std::int32_t t = 1; t <= T; ++t) {
        // With T = 3, trait 1 of unit 2 is the fourth row of the term.
        const std::int64_t r = row + static_cast<std::int64_t>(unit - 1) * T + t;
        if (design.DESIGNVAL[design.DESIGNPTR[r - 1] - 1] != MISSINGVALUE8) mask |= 1 << t;
      }
      // The search starts at this term's own entries, because an equal mask in an earlier term
      // belongs to another trait record.
      std::size_t k = first;
      while (k < out.TABLE.size() && out.TABLE[k].MASK != mask) ++k;
      if (k == out.TABLE.size()) out.TABLE.push_back({mask, record, 0});
      ++out.TABLE[k].COUNT;
      out.UNITPATTERN.push_back(static_cast<std::int32_t>(k) + 1);
    }
    row += term.word(TermWord::kSize);
  }
  for (const auto& p : out.TABLE) {
    // Mask 14 becomes 7.
    out.SOLVERMASK.push_back(p.MASK >> 1);
    out.RECORD.push_back(p.RECORD);
  }
  out.NMVPATTERNS = static_cast<std::int32_t>(out.TABLE.size()) + 1;
  mv = std::move(out);
  if ((job.TRACEFLAG & 1) && mv.NMVPATTERNS < 15) trace(job, mv);
}

// The pass receives pointers into mv, not copies, so mv must outlive their use and its vectors
// must not be resized meanwhile.
void USEPATTERNS(const MVPATTERNLIST& mv, solver::PASSSTATE& pass) {
  if (mv.NMVPATTERNS == 0) return;
  pass.NRPATTERNS = static_cast<std::int32_t>(mv.TABLE.size());
  pass.PATTERNMASK = mv.SOLVERMASK.data();
  pass.PATTERNRECORD = mv.RECORD.data();
  pass.UNITPATTERN = mv.UNITPATTERN.data();
}

void RESPONSECOVARIANCE(Job& job, const model::DESIGNSTORE& design) {
  auto& m = job.model;
  const std::int32_t T = m.NTRAITS;
  if (T <= 1) return;
  // Room for one triangle of the symmetric T x T matrix: 6 values for T = 3.
  const std::int64_t pos = jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(T) * (T + 1) / 2);
  if (job.JOBSTATUS > 0) return;
  model::RESPCOVAR(job, job.work.RPTR(pos), design.DESIGNPTR.data(), design.DESIGNVAL.data(), design.ROWS(),
                   T, MISSINGVALUE8);
  // Set last, so a single-trait job or a positive JOBSTATUS leaves VARYPTR as it was.
  m.VARYPTR = pos;
}

}  // namespace korvane::reml
