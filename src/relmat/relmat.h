// Relationship matrices: what the subsystem offers the rest of the program. The data reader
// reaches the pedigree line and the pedigree identifiers of the data through the routines
// that INSTALLRELMAT hands it; the fit reads the relationship-matrix table (records.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relmat/records.h"

namespace korvane {
struct Job;
}

namespace korvane::relmat {

// Relationship-matrix table. RELMATALLOCATE makes room for `capacity` entries (the pedigree's
// 10); RELMATGROW grows a full table to 2 x capacity + 10 entries, keeping the used entries
// (false, with the job status set, when the memory is not there); RELMATNEWENTRY opens the
// next entry with its twelve fields zero, keeping entry 1 for a pedigree, and returns its number.
void RELMATALLOCATE(Job& job, std::int32_t capacity);
bool RELMATGROW(Job& job);
std::int32_t RELMATNEWENTRY(Job& job);

// The last 24 characters of a file name (the whole name when shorter).
std::string RELMATNAMEOF(std::string_view fileName);

// The stored inverse of an entry, row by row: row i holds the stored elements (i, j), j <= i,
// columns ascending, the diagonal last (sparse rows, a diagonal or a packed triangle).
class INVERSEROWS {
 public:
  INVERSEROWS(const Job& job, std::int32_t entry);
  std::int64_t order() const { return order_; }
  std::int64_t groups() const { return groups_; }
  std::int64_t kind() const { return kind_; }
  // Calls f(j, value) for the stored elements of row i (1-based).
  template <class F>
  void row(std::int64_t i, F&& f) const {
    if (kind_ == kSparseRows) {
      for (std::int64_t k = begin_[i - 1]; k < begin_[i]; ++k) f(static_cast<std::int64_t>(columns_[k]), values_[k]);
    } else if (kind_ == kDiagonal) {
      f(i, values_[i - 1]);
    } else {
      const double* r = values_ + i * (i - 1) / 2;
      for (std::int64_t j = 1; j <= i; ++j) f(j, r[j - 1]);
    }
  }
  // Element (i, j) of the symmetric inverse, 0 when it is not stored.
  double value(std::int64_t i, std::int64_t j) const;

 private:
  std::int64_t order_ = 0, groups_ = 0, kind_ = 0;
  const std::int32_t* columns_ = nullptr;  // 0-based element k
  const double* values_ = nullptr;
  std::vector<std::int64_t> begin_;  // sparse rows: first element of row i at begin_[i - 1]
};

// Room that the caller of GRMBETA lends: `cells` list cells for the sparse eliminations (half
// for the row lists, half for a gathered row) and `reals` for the dense packed copy.
struct GRMBETAROOM {
  std::int64_t cells = 0;
  std::int64_t reals = 0;
};

// For a term of relationship matrix `entry` (order n) and an xfa or rr structure of p
// environments and dimension pk = p + k: replaces the n values of every environment without a
// specific variance (psi[j] exactly 0; all of them when `reduced`, rr) in `block` by K times
// them, solving K^-1 x = b with the stored inverse. The block holds environment j, level i at
// i pk + j when the relationship component is first, at j n + i otherwise (0-based); the k
// factor levels are left alone. A wrong order or too little room queues an Abort and leaves
// the block unchanged.
void GRMBETA(Job& job, std::int32_t entry, double* block, const double* psi, std::int32_t p, bool reduced,
             std::int32_t n, std::int32_t pk, bool relationshipFirst, const GRMBETAROOM& room);

// Reads the pedigree-file line held in JOBLINE and the pedigree it names; registers the
// inverse numerator relationship matrix as entry 1 of the table. Failure: JOBSTATUS > 0.
void READPEDIGREE(Job& job);

// Reads the relationship-file line held in JOBLINE and the file it names; registers the
// matrix's inverse (or the matrix itself with !MRM) as the next entry of the table, saving
// the inverse as a binary file on request. Failure: JOBSTATUS > 0, the entry left empty.
void READGSTRUCT(Job& job);

// A GTDA line held in JOBLINE: the eigen files of its GRM (made when missing) and, with a data
// file and a pattern, the rotated data file <stem>.bin with its template command file.
// Failure: JOBSTATUS = 1.
void MAKEGTDA(Job& job);

// The level code (birth-order position) of a pedigree identifier of the data: 0 for an
// unknown identifier ("0", "*", ".", "NA", blank), kNotInPedigree when the pedigree does not
// hold it. The item is normalised first when the pedigree line asked for upper case. With
// `traceMoves` (the data reader's look-up) and tracing on, an early identifier whose position
// differs from its index is listed.
inline constexpr std::int32_t kNotInPedigree = -1;
std::int32_t PEDIGREELEVEL(Job& job, std::string_view item, bool traceMoves = false);

// The text of the identifier held in pedigree record `record`, trailing blanks removed.
std::string PEDIDTEXT(const Job& job, std::int32_t record);

// Forms the matrix itself of entry e from its stored inverse (diagonal: 1/value, 0 for 0;
// sparse rows or packed: a dense inversion) and records it in the entry's matrix fields, for
// relationship-model terms. A singular inverse queues the Abort "Failed to reinvert an mrm
// component term." and leaves the matrix fields 0 and RWUSED unchanged.
void MRMREINVERT(Job& job, std::int32_t e);

// Hands the pedigree reader (with the table sized for 10 entries) and the identifier look-up
// to the data reader. A relationship-file reader handed over likewise grows a full table
// with RELMATGROW before it reads its line.
void INSTALLRELMAT(Job& job);

}  // namespace korvane::relmat
