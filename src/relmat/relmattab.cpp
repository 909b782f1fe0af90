// The relationship-matrix table: entries are only added during the data part of a job, entry
// 1 kept for the pedigree; a full table grows to 2 x capacity + 10 entries with the used
// entries kept (10, 30, 70, ...). Also the hand-over of the pedigree routines to the data
// reader.
#include <algorithm>
#include <new>
#include <string>

#include "jobcontrol/job.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

namespace {

constexpr std::int32_t kGrowthExtra = 10;

bool resizeTable(Job& job, std::int32_t capacity) {
  RELMATSTATE& t = job.relmat;
  try {
    t.RELMATTAB.resize(static_cast<std::size_t>(capacity), RELMATENTRY{});
    t.RELMATNAME.resize(static_cast<std::size_t>(capacity));
  } catch (const std::bad_alloc&) {
    job.JOBSTATUS = job.PHASECODE;
    return false;
  }
  t.MAXRELMAT = capacity;
  return true;
}

}  // namespace

void RELMATALLOCATE(Job& job, std::int32_t capacity) {
  RELMATSTATE& t = job.relmat;
  t.RELMATTAB.assign(static_cast<std::size_t>(capacity), RELMATENTRY{});
  t.RELMATNAME.assign(static_cast<std::size_t>(capacity), std::string());
  t.MAXRELMAT = capacity;
}

bool RELMATGROW(Job& job) {
  RELMATSTATE& t = job.relmat;
  if (t.NRELMAT < t.MAXRELMAT) return true;
  return resizeTable(job, 2 * t.MAXRELMAT + kGrowthExtra);
}

std::int32_t RELMATNEWENTRY(Job& job) {
  RELMATSTATE& t = job.relmat;
  if (t.NRELMAT == 0) {
    if (!RELMATGROW(job)) return 0;
    t.RELMATTAB[0].fill(0);
    t.RELMATNAME[0].clear();
    t.NRELMAT = 1;
  }
  if (!RELMATGROW(job)) return 0;
  ++t.NRELMAT;
  t.entry(t.NRELMAT).fill(0);
  t.RELMATNAME[t.NRELMAT - 1].clear();
  return t.NRELMAT;
}

std::string RELMATNAMEOF(std::string_view fileName) {
  const std::size_t n = fileName.size();
  return std::string(n > kRelmatNameWidth ? fileName.substr(n - kRelmatNameWidth) : fileName);
}

INVERSEROWS::INVERSEROWS(const Job& job, std::int32_t entry) {
  const RELMATENTRY& e = job.relmat.entry(entry);
  order_ = field(e, kOrder);
  groups_ = field(e, kNoVariance);
  kind_ = field(e, kInvKind);
  const jobcontrol::Workspace& w = job.work;
  values_ = w.RPTR(field(e, kInvValues));
  if (kind_ != kSparseRows) return;
  // Row i starts at KEY(i) and ends with its diagonal: the row ends are found by walking,
  // since not every entry keeps KEY(n + 1).
  const std::int32_t* key = w.IPTR(field(e, kInvKey));
  columns_ = w.IPTR(field(e, kInvColumns));
  begin_.resize(static_cast<std::size_t>(order_) + 1);
  std::int64_t k = 0;
  for (std::int64_t i = 1; i <= order_; ++i) {
    k = key[i - 1] - 1;
    begin_[i - 1] = k;
    while (columns_[k] < i) ++k;
    begin_[i] = k + 1;
  }
}

double INVERSEROWS::value(std::int64_t i, std::int64_t j) const {
  if (j > i) std::swap(i, j);
  if (kind_ == kDiagonal) return i == j ? values_[i - 1] : 0.0;
  if (kind_ != kSparseRows) return values_[i * (i - 1) / 2 + j - 1];
  const std::int32_t* first = columns_ + begin_[i - 1];
  const std::int32_t* last = columns_ + begin_[i];
  const std::int32_t* at = std::lower_bound(first, last, static_cast<std::int32_t>(j));
  return at != last && *at == j ? values_[at - columns_] : 0.0;
}

void INSTALLRELMAT(Job& job) {
  jobcontrol::ROUTINES& r = job.routines;
  if (!r.READPEDIGREE)
    r.READPEDIGREE = [](Job& j) {
      RELMATALLOCATE(j, kFirstCapacity);
      READPEDIGREE(j);
    };
  if (!r.READGSTRUCT) r.READGSTRUCT = [](Job& j) { READGSTRUCT(j); };
  if (!r.MRMREINVERT) r.MRMREINVERT = [](Job& j, std::int32_t e) { MRMREINVERT(j, e); };
  if (!r.MAKEGTDA) r.MAKEGTDA = [](Job& j) { MAKEGTDA(j); };
  if (!r.PEDIGREELEVEL) r.PEDIGREELEVEL = [](Job& j, std::string_view item) { return PEDIGREELEVEL(j, item, true); };
}

}  // namespace korvane::relmat
