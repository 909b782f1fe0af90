// Variance structures: the rows of every structure matrix, its inverse and its derivatives,
// read on demand from row descriptors, and the per-pass forming of each structure component.
// Part of the numerical core: the routines take the run's narrow view (RunContext) and their
// inputs explicitly (structure records, the parameter set, the relationship-matrix table) and
// never the job state.
//
// The structure value store STRUCVALUES is a vector of doubles addressed 1-based: routines
// here take a pointer V to its position 1 (V[0]); descriptor words that name a position are
// positions in that store. Rows and columns inside a component are numbered 1..n.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/runcontext.h"
#include "jobcontrol/workspace.h"
#include "model/paramset.h"
#include "model/records.h"
#include "varstruct/records.h"

namespace korvane::varstruct {

using jobcontrol::RunContext;

// The relationship-matrix table as the core reads it: MAXRELMAT entries (entry e at [e - 1]),
// NRELMAT of them in use, and the workspace in which their matrices and log-determinants lie.
struct RELMATINPUT {
  const std::vector<RELMATENTRY>& RELMATTAB;
  std::int32_t NRELMAT = 0;
  const jobcontrol::Workspace& work;
  const RELMATENTRY& entry(std::int32_t e) const { return RELMATTAB[static_cast<std::size_t>(e) - 1]; }
};

using model::ROWDESC;
using model::STRUCREC;

// Row codes of a ROWDESC.
enum RowCode : std::int64_t {
  kRowScaledIdentity = 0,
  kRowToeplitz = 1,
  kRowTridiagonal = 2,
  kRowTridiagonalInvDeriv = 3,  // heterogeneous inverse: variance-derivative form
  kRowUniform = 5,
  kRowDiagonal = 8,
  kRowPacked = 9,
  kRowUniformDeriv = 15,
  kRowUnitDiagonal = 18,
  kRowUnitPair = 19,
  kRowUniformInvDeriv = 25,
  kRowUnitInvDeriv = 28,  // inverse-side partner of 18 and 19: no rows of its own
  kRowNone = 99,
  // Factor-analytic forms (m levels, then k factors in the extended forms).
  kRowFALoadingDeriv = 151,   // d(ΛΛ')/dλ of the plain form: W2 the loading column, W3 the level
  kRowXFAInverse = 152,       // extended inverse from Ψ^-1 and Λ
  kRowXFAFactors = 153,       // the factors' unit covariance (inverse side)
  kRowXFAMatrix = 154,        // the extended matrix itself: no rows
  kRowRRFactors = 155,        // the factors' unit covariance (matrix side)
  kRowXFALoadingDeriv = 156,  // d G*/dλ of the extended matrix
  kRowRRLoadingDeriv = 157,   // the same for reduced rank: the level block only
  kRowXFAInvDeriv = 158,      // -d G*^-1/dθ of the extended inverse
  kRowRRInvDeriv = 159,       // inverse-side partner of 157: no rows
  kRowAnteFirst = 6001,  // ante-dependence parameter derivatives, 6001..8000
  kRowAnteDerivBase = 7000,
  kRowAnteLast = 8000,
};

// Word 3 of a unit-pair descriptor (codes 19, 28) for the element (i, j) of an order-n
// matrix: 100 i + j, with a larger power of ten when n has three digits or more.
std::int64_t PAIRBASE(std::int32_t n);
inline std::int64_t PAIRCODE(std::int32_t i, std::int32_t j, std::int32_t n) {
  return PAIRBASE(n) * i + j;
}

// Row `row` (1..n) of the matrix that `desc` describes over the value store V: count
// entries values[k]/columns[k] with ascending columns (the caller gives room for n).
// `sel` > 0 asks the heterogeneous codes 1-3 for the derivative with respect to the variance
// of level sel. Codes without rows (4, 6, 7, 99, an ante-dependence parameter held fixed)
// leave values, columns and count as the caller had them; an undefined code writes the line
// "E61GetARow Undefined" on unit 13 and leaves them too. Rows 1-3 of the uniform-correlation
// codes add an "e61 coru" line on unit 13.
void E61GetARow(const RunContext& run, const double* V, std::int32_t row, std::int32_t n, double* values,
                std::int32_t* columns, std::int32_t& count, const ROWDESC& desc, std::int32_t sel);

// The two derivative descriptors of one variance parameter: A' for dG/dtheta and B' for the
// form used with the inverse (G^-1 dG/dtheta G^-1 = -dG^-1/dtheta).
struct PARDERIV {
  ROWDESC A;
  ROWDESC B;
};

// Row `row` (1..N) of R1^-1 (x) R2^-1 (x) ... (x) R_NC^-1 for the NC consecutive records at
// `recs` (outermost first, the last varying fastest), each read through its B descriptor.
// values/columns and the work pair wvalues/wcolumns hold the longest product row.
void KRONROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs, std::int32_t NC,
             double* values, std::int32_t* columns, std::int32_t& count, double* wvalues,
             std::int32_t* wcolumns);

// The same row with component `owner` (1..NC) read through the B' descriptor of variance
// parameter p (PARDERIVDESC indexed 0..NGAMMA), with the derivative selector of p's
// position among the component's trailing variances.
void KRONDERIVROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs,
                  std::int32_t NC, double* values, std::int32_t* columns, std::int32_t& count,
                  double* wvalues, std::int32_t* wcolumns, const PARDERIV* PARDERIVDESC,
                  std::int32_t p, std::int32_t owner);

// The same row with component `owner` (1..NC) taken from the dense row-major matrix
// `ownerMatrix` of its dimension, for forms whose derivative has no row form of its own.
void KRONDENSEROW(const RunContext& run, std::int32_t row, const double* V, const STRUCREC* recs, std::int32_t NC,
                  double* values, std::int32_t* columns, std::int32_t& count, double* wvalues,
                  std::int32_t* wcolumns, std::int32_t owner, const double* ownerMatrix);

// One entry of the missing-value pattern table of multivariate residual sections.
struct RPATTERN {
  std::int32_t MASK = 0;    // bit t set when trait t (1-based) is present
  std::int32_t RECORD = 0;  // the STRUC record (1-based) the pattern belongs to
  std::int32_t COUNT = 0;   // sampling units with this pattern
};

// Everything FORMGI reads and writes besides the structure records and parameters. The fit keeps
// one for the whole fit: PARDERIVDESC, TRACETERMS, ARLIMIT persist between passes.
struct FORMGIARGS {
  // Value store: position 1 at STRUCVALUES (the free RWORK after RWUSED); STRUCTOP is its
  // highest free position (at most WORKSIZE - RWUSED), set by the iteration and lowered by
  // every record formed. A record that does not fit queues the workspace Abort.
  double* STRUCVALUES = nullptr;
  std::int64_t STRUCTOP = 0;

  // Outputs: derivative descriptors (index 0..NGAMMA), one log-determinant per record
  // (index r-1), tr(G^-1 dG/dtheta) per parameter (index j-1).
  std::vector<PARDERIV> PARDERIVDESC;
  std::vector<double> STRUCLOGDET;
  std::vector<double> TRACETERMS;

  // Missing-value patterns of multivariate residual sections (records ascending, the first
  // entry of each record its complete pattern) and the residual degrees of freedom.
  std::vector<RPATTERN> RPATTERNTAB;
  std::int32_t NEDF = 0;

  std::int32_t ITERNO = 1;       // current iteration, 1 = first
  std::int32_t ARLIMIT = 0;      // !ARLIMIT word, normalised here to 95..99
  std::int32_t REORDERFLAG = 0;  // set to -1 when a variance is fixed at zero
  std::int32_t HOLDOFF = 0;      // convergence hold-off of the fit (factor-analytic start-up)
  std::int32_t MAXITER = 0;      // iteration limit of the fit
  // Factor-analytic levels without a specific variance (xfa ψ = 0, every rr level), per pass.
  std::int32_t ZEROPSICOUNT = 0;
  // Start value of trailing variances still at 0.1f: 0.2f when the residual scale is fixed.
  double VARSTART = static_cast<double>(0.1f);

  // Work of the residual pieces, sized here on demand (grows only).
  std::vector<double> RWORKAREA;
  std::vector<std::int32_t> IWORKAREA;
};

// Forms every structure record for the pass.
//   in:      the relationship-matrix table (its log-determinants), the fit's ITERNO, HOLDOFF,
//            MAXITER and ARLIMIT words in args, the value store's room (STRUCVALUES, STRUCTOP)
//   in/out:  STRUC (descriptors A and B written), params (the parameter set of the fit: each
//            class clamps and holds its own parameters at their bounds and sets their type and
//            constraint codes, as the forms require), args.NEDF
//   out:     values into the store, PARDERIVDESC, STRUCLOGDET, TRACETERMS, RPATTERNTAB,
//            ZEROPSICOUNT, REORDERFLAG (-1 when a variance was fixed at zero)
//   failure: an Abort queued (run.failed() is then true); the walk stops at that record.
void FORMGI(const RunContext& run, std::vector<STRUCREC>& STRUC, model::ParameterSet& params,
            const RELMATINPUT& relmat, FORMGIARGS& args);

// Relationship-model components, read from a copy of a record's component code (its last
// digit is taken and removed at each call: 0 the identity, g >= 1 the matrix itself of
// relationship entry g, which must have order b and be held dense or diagonal, else an Abort).
// MRMADD adds w K into the packed A of order b, clearing A first when first = 1. MRMINFO
// gives trace = tr(B K) for the packed symmetric B, and sets desc.A to K's rows in RWORK
// (packed or diagonal) for a relationship component; an identity leaves desc as it was.
void MRMADD(const RunContext& run, const RELMATINPUT& relmat, double* A, std::int32_t b, std::int32_t first, double w, std::int32_t& code);
void MRMINFO(const RunContext& run, const RELMATINPUT& relmat, const double* B, std::int32_t b, double& trace, std::int32_t& code, PARDERIV& desc);

// Stores a at STRUCTOP and b at STRUCTOP-1, points word 3 of pair.A and pair.B at them and
// lowers STRUCTOP by 2.
void PUSHPAIR(PARDERIV& pair, double* STRUCVALUES, std::int64_t& STRUCTOP, double a, double b);

// One residual piece for a missing-value pattern of a packed order-n residual matrix R:
// piece[0] = log|R_S|, piece[1..] = (R_S)^-1 packed, for the traits S present in `pattern`;
// adds the pattern's count times dlog|R_S| to the record's trace terms (packed positions of
// R) and lowers NEDF by the missing values. work: 3p + n reals (p = n(n+1)/2); traits: n.
// Returns false after queuing an Abort (no trait present, or a singular R_S).
bool FORMRPIECE(const RunContext& run, double* piece, const double* R, std::int32_t n, const RPATTERN& pattern,
                double* work, std::int32_t* traits, double* traceTerms, std::int32_t& NEDF);

// Factor-analytic covariance G = ΛΛ' + Ψ of m levels and k factors; `values` holds ψ_1..ψ_m,
// then Λ by columns. FAFORMG packs G by rows into G, raising |ψ_i| < 1e-6 to 1e-6 in values.
void FAFORMG(double* G, double* values, std::int32_t m, std::int32_t k);

// Plain form: with S = G^-1 packed, the trace terms tr(G^-1 dG/dθ) and the descriptors of all
// (k+1)m parameters; copies the loading columns below fB into V (1-based) and lowers fB by mk.
void FADERIVBLOCKS(const double* S, const double* values, std::int32_t m, std::int32_t k,
                   double* TRACETERMS, PARDERIV* descriptors, double* V, std::int64_t fA,
                   std::int64_t& fB);

// Extended forms (variant 1 xfa, 0 rr): trace terms and descriptors from the value copy at
// store position f (xfa: 1/ψ_i, 0 for ψ_i = 0, then Λ; rr: Λ).
void FAPARDESC(const double* inverseValues, std::int32_t m, std::int32_t k, std::int32_t variant,
               double* TRACETERMS, PARDERIV* descriptors, std::int64_t f);

// Rotates the m x k loadings L (by columns) in place to orthogonal columns of descending sums
// of squares, ΛΛ' unchanged; k < 2 leaves them. `work` is resized as needed.
void ROTATELOADINGS(const RunContext& run, double* L, std::int32_t m, std::int32_t k, std::vector<double>& work);

// A random term whose variance is a two-component product with an extended (xfa) or
// reduced-rank (rr) factor-analytic component at either end, and the levels of that component
// that have no specific variance (every rr level, the xfa levels whose ψ is exactly 0). Their
// effects are exact combinations of the factors, u_jl = Σ_t λ_jt f_tl: the equations keep them
// out of the elimination and the fit rebuilds them from the factor solutions.
struct FATERMLAYOUT {
  std::int32_t base = 0;        // equation before the term's first
  std::int32_t link = 0;        // the term's variance link (its two structure records)
  std::int32_t m = 0, k = 0;    // levels and factors of the factor-analytic component
  std::int32_t q = 0;           // dimension of the other component
  bool faFirst = true;          // the factor-analytic component is the outer one
  std::int32_t firstParam = 0;  // number (1-based) of its first parameter
  std::int32_t variant = 0;     // 1 xfa, 0 rr
  std::vector<std::int32_t> dropped;  // levels 1..m without a specific variance, ascending

  std::int32_t n() const { return m + k; }
  // Equation of factor-analytic position j (levels 1..m, factors m+1..m+k) and other level l.
  std::int32_t equation(std::int32_t j, std::int32_t l) const {
    return faFirst ? base + (j - 1) * q + l : base + (l - 1) * n() + j;
  }
  // Position (1..n) and other level (1..q) of a term equation.
  std::int32_t positionOf(std::int32_t e) const {
    return faFirst ? (e - base - 1) / q + 1 : (e - base - 1) % n() + 1;
  }
  std::int32_t otherLevelOf(std::int32_t e) const {
    return faFirst ? (e - base - 1) % q + 1 : (e - base - 1) / n() + 1;
  }
  bool inTerm(std::int32_t e) const { return e > base && e <= base + n() * q; }
  // Parameter number (1-based) of λ_jt.
  std::int32_t loadingParam(std::int32_t j, std::int32_t t) const {
    return firstParam + variant * m + (t - 1) * m + j - 1;
  }
};

// Fills `fa` for the term with variance link `link` whose equations follow equation `base`,
// when the term is such a product and at least one level has no specific variance; false
// otherwise (plain fa, every ψ non-zero, other structures).
bool FAZEROLEVELS(const std::vector<STRUCREC>& STRUC, const model::ParameterSet& params, std::int32_t link, std::int32_t base, FATERMLAYOUT& fa);

// Rebuilds the effects of the levels without a specific variance from the factor effects in
// the term's block of an effects vector (laid out as the term's equations):
// u_jl = Σ_t λ_jt f_tl; the other effects are left as they are. With tracing, a reduced-rank
// block of 40 effects is listed ("E91RRsoln").
void RRSOLNPRODUCTS(const RunContext& run, const model::ParameterSet& params, const FATERMLAYOUT& fa,
                    double* block);

// Draws y against x under the title "Factor Loadings" (the report hands in its character plot).
using LOADINGSPLOT = std::function<void(const std::vector<double>& x, const std::vector<double>& y,
                                        std::string_view xLabel, std::string_view yLabel)>;

// Writes on the primary results file the covariance (times SIGMA2, on and below the diagonal)
// and correlation matrix that the loadings imply for the first 8 levels, then each factor's
// loadings, and plots loading 1 against loading 2 (or against ψ for one factor). `first`
// points at ψ_1 (withoutPsi 0) or at the loadings (withoutPsi 1, rr); work holds 8 x 9.
void WRITELOADINGS(const RunContext& run, const double* first, std::int32_t m, std::int32_t withoutPsi,
                   std::int32_t k, double* work, double SIGMA2, const LOADINGSPLOT& plot);

}  // namespace korvane::varstruct
