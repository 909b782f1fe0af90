// Files of the pedigree inverse (entry 1 of the relationship-matrix table): the identifier
// list in birth order (_NRM.aif) and the inverse itself as text triplets (_NRM.giv), binary
// triplets for other programs (_NRM.bgiv) or binary rows that a later job reads back as a
// relationship file (_NRM.sgiv). Binary files are sequential records framed by their
// 4-byte byte count.
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/framedrecord.h"
#include "jobcontrol/job.h"
#include "relmat/pedigree.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;

namespace {

constexpr std::int32_t kRowsStorageCode = 77;
constexpr std::int32_t kSaveText = 2, kSaveTriplets = 3;
constexpr std::int32_t kRowsEchoed = 4;  // rows 2..4 of _NRM.sgiv are echoed in the results

// Entry 1 as element arrays: element e (0-based) has its column and value.
struct Elements {
  const std::int32_t* column;
  const double* value;
  std::int64_t count;
  std::int32_t n;
  double logdet;
  std::int32_t groups;
};

Elements entryOne(Job& job) {
  const RELMATENTRY& e = job.relmat.entry(kPedigreeEntry);
  return Elements{job.work.IPTR(field(e, kInvColumns)),
                  job.work.RPTR(field(e, kInvValues)),
                  field(e, kElements),
                  static_cast<std::int32_t>(field(e, kOrder)),
                  job.work.R(field(e, kLogDet)),
                  static_cast<std::int32_t>(field(e, kNoVariance))};
}

std::string idLine(const Job& job, std::int32_t record, double diagonal) {
  return PEDIDTEXT(job, record) + ' ' + fmtF(diagonal, 10, 4);
}

std::string tripletLine(std::int32_t row, std::int32_t col, double value) {
  return fmtI(row, 0) + ' ' + fmtI(col, 0) + ' ' + fmtG(value, 15, 8);
}

}  // namespace

void WRITENRMFILES(Job& job, std::int32_t saveCode) {
  if (saveCode <= 0) return;
  const std::string stem(jobcontrol::trimRight(job.files.OUTSTEM));
  const Elements el = entryOne(job);
  const std::string listName = stem + "_NRM.aif";
  const bool text = saveCode <= kSaveText, triplets = saveCode == kSaveTriplets;
  const std::string matName = stem + (text ? "_NRM.giv" : triplets ? "_NRM.bgiv" : "_NRM.sgiv");
  jobcontrol::ResultFile list(listName), mat(matName);
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << jobcontrol::FreeLine().add("Pedigree identifiers written to").add(listName).str() << '\n';
  list << idLine(job, 1, el.value[0]) << '\n';

  jobcontrol::FramedRecord rec;
  if (text) {
    mat << tripletLine(1, el.column[0], el.value[0]) << " !LDET " << fmtG(el.logdet, 15, 8) << " !GROUPSDF "
        << el.groups << '\n';
  } else if (triplets) {
    rec.add(1).add(el.column[0]).add(static_cast<float>(el.value[0])).add(static_cast<float>(el.logdet)).add(el.groups);
    rec.write(mat);
  } else {
    rec.add(static_cast<float>(el.value[0]))
        .add(static_cast<float>(el.logdet))
        .add(el.groups)
        .add(el.n)
        .add(kRowsStorageCode);
    rec.write(mat);
    ksr << ' ' << matName << " is a binary file beginning" << fmtF(el.value[0], 15, 4) << fmtF(el.logdet, 15, 4)
        << fmtI(el.groups, 6) << fmtI(el.n, 10) << fmtI(kRowsStorageCode, 6) << '\n';
  }

  std::int32_t row = 2;
  std::int64_t rowFirst = 1;  // first element of the current row
  for (std::int64_t e = 1; e < el.count && row <= el.n; ++e) {
    const std::int32_t col = el.column[e];
    const double v = el.value[e];
    if (text)
      mat << tripletLine(row, col, v) << '\n';
    else if (triplets)
      rec.add(row).add(col).add(static_cast<float>(v)), rec.write(mat);
    if (col < row) continue;
    // The diagonal ends the row.
    if (!text && !triplets) {
      const auto count = static_cast<std::int32_t>(e - rowFirst + 1);
      rec.add(count);
      std::string echo = fmtI(count, 4);
      for (std::int64_t k = rowFirst; k <= e; ++k) {
        rec.add(el.column[k]).add(static_cast<float>(el.value[k]));
        echo += fmtI(el.column[k], 4) + fmtF(el.value[k], 12, 4);
      }
      rec.write(mat);
      if (row <= kRowsEchoed) ksr << echo << '\n';
    }
    list << idLine(job, row, v) << '\n';
    ++row;
    rowFirst = e + 1;
  }
  jobcontrol::FINISHRESULT(job, list);
  jobcontrol::FINISHRESULT(job, mat);
}

}  // namespace korvane::relmat
