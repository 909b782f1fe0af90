// Rows of direct products of structure inverses, formed in place from one row per component.
#include "jobcontrol/runcontext.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct {

using model::StrucWord;

namespace {

// The selector that tells a heterogeneous derivative form which trailing variance parameter
// p is: k for the k-th per-level variance of the owning record, 0 or below otherwise.
std::int32_t varianceSelector(const STRUCREC& owner, std::int32_t p) {
  const std::int32_t P = owner.word(StrucWord::kNParameters), Q = owner.word(StrucWord::kFirstParameter),
                     v = owner.word(StrucWord::kVariant);
  const std::int32_t b = v <= 1 ? Q + P : Q + P - v - 1;
  return p - b;
}

// Replaces the current row by its direct product with the work row (component of dimension
// dim), building from the last entry backwards so that it can overwrite in place.
void multiplyInPlace(double* values, std::int32_t* columns, std::int32_t& count,
                     const double* wvalues, const std::int32_t* wcolumns, std::int32_t wcount,
                     std::int32_t dim) {
  std::int64_t out = std::int64_t(count) * wcount;
  for (std::int32_t k = count - 1; k >= 0; --k) {
    const double v = values[k];
    const std::int32_t base = (columns[k] - 1) * dim;
    for (std::int32_t l = wcount - 1; l >= 0; --l) {
      --out;
      values[out] = v * wvalues[l];
      columns[out] = base + wcolumns[l];
    }
  }
  count *= wcount;
}

// The non-zero elements of row `part` (1-based) of a dense d x d row-major matrix.
void denseRow(const double* M, std::int32_t part, std::int32_t d, double* values, std::int32_t* columns,
              std::int32_t& count) {
  count = 0;
  const double* m = M + static_cast<std::int64_t>(part - 1) * d;
  for (std::int32_t j = 0; j < d; ++j)
    if (m[j] != 0.0) {
      values[count] = m[j];
      columns[count++] = j + 1;
    }
}

// The product row, with component `owner` (1-based; 0 for none) read through `ownerDesc`
// and selector `ownerSel` instead of its B descriptor, or from the dense matrix `ownerDense`
// when that is given.
void productRow(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs, std::int32_t NC,
                double* values, std::int32_t* columns, std::int32_t& count, double* wvalues,
                std::int32_t* wcolumns, std::int32_t owner, const ROWDESC* ownerDesc,
                std::int32_t ownerSel, const double* ownerDense = nullptr) {
  // Split the row, the last component varying fastest: component c moves with the stride
  // of the product of the dimensions after it.
  std::int64_t stride = 1;
  for (std::int32_t c = 1; c <= NC; ++c) stride *= recs[c - 1].word(StrucWord::kDimension);
  for (std::int32_t c = 1; c <= NC; ++c) {
    const STRUCREC& rec = recs[c - 1];
    stride /= rec.word(StrucWord::kDimension);
    const auto part = static_cast<std::int32_t>(((row - 1) / stride) % rec.word(StrucWord::kDimension)) + 1;
    const bool isOwner = c == owner;
    const ROWDESC& desc = isOwner && ownerDesc != nullptr ? *ownerDesc : rec.B;
    const std::int32_t sel = isOwner ? ownerSel : 0;
    const std::int32_t d = rec.word(StrucWord::kDimension);
    const bool dense = isOwner && ownerDense != nullptr;
    if (c == 1) {
      count = 0;
      if (dense) denseRow(ownerDense, part, d, values, columns, count);
      else E61GetARow(run, V, part, d, values, columns, count, desc, sel);
    } else {
      std::int32_t wcount = 0;
      if (dense) denseRow(ownerDense, part, d, wvalues, wcolumns, wcount);
      else E61GetARow(run, V, part, d, wvalues, wcolumns, wcount, desc, sel);
      multiplyInPlace(values, columns, count, wvalues, wcolumns, wcount, rec.word(StrucWord::kDimension));
    }
    if (count == 0) return;
  }
}

}  // namespace

void KRONROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs, std::int32_t NC,
             double* values, std::int32_t* columns, std::int32_t& count, double* wvalues,
             std::int32_t* wcolumns) {
  productRow(run, row, V, recs, NC, values, columns, count, wvalues, wcolumns, 0, nullptr, 0);
}

void KRONDERIVROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs,
                  std::int32_t NC, double* values, std::int32_t* columns, std::int32_t& count,
                  double* wvalues, std::int32_t* wcolumns, const PARDERIV* PARDERIVDESC,
                  std::int32_t p, std::int32_t owner) {
  const std::int32_t sel = varianceSelector(recs[owner - 1], p);
  productRow(run, row, V, recs, NC, values, columns, count, wvalues, wcolumns, owner,
             &PARDERIVDESC[p].B, sel);
}

void KRONDENSEROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs, std::int32_t NC,
                  double* values, std::int32_t* columns, std::int32_t& count, double* wvalues,
                  std::int32_t* wcolumns, std::int32_t owner, const double* ownerMatrix) {
  productRow(run, row, V, recs, NC, values, columns, count, wvalues, wcolumns, owner, nullptr, 0, ownerMatrix);
}

}  // namespace korvane::varstruct
