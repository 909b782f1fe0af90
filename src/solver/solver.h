// The mixed-model equations and their sparse solver: accumulation of the data part, the
// G-inverse blocks, the elimination order, the factorisation with log-determinant and
// solutions, and the selected inverse.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "solver/equations.h"
#include "varstruct/varstruct.h"

namespace korvane::solver {

// The design rows the accumulation reads are the model's store (model::DESIGNSTORE).
using model::DESIGNSTORE;

// Scalars of one pass that the accumulation and the G-inverse blocks read or change.
struct PASSSTATE {
  double LOGLSUM = 0.0;
  std::int32_t NEDF = 0;
  double SCALEVALUE = 1.0;
  bool SCALEFIXED = false;
  std::int32_t ZEROPSICOUNT = 0;
  std::int32_t REORDERFLAG = 0;
  // Single variance parameters that the G-inverse blocks found at their boundary (above 0 and
  // below 0.001 with a boundary constraint code): their terms were left out as zero variances,
  // and the fit sets each to zero and fixes it.
  std::vector<std::int32_t> ZEROED;
  const double* ROWWEIGHT = nullptr;   // per design row when GLMTRAITS > 0
  const double* SQRTWEIGHT = nullptr;  // √ROWWEIGHT (0 for a weight <= 0) when GLMTRAITS >= 2
  const double* STRUCVALUES = nullptr; // structure value store (1-based positions)
  const double* STRUCLOGDET = nullptr; // log|G_c| per structure record (1-based)
  // Missing-value patterns of multivariate residual sections (none when NRPATTERNS is 0): per
  // table entry the trait mask (bit t-1 for trait t) and the STRUC record of the trait
  // component; per sampling unit its pattern number over the whole table (1-based).
  std::int32_t NRPATTERNS = 0;
  const std::int32_t* PATTERNMASK = nullptr;
  const std::int32_t* PATTERNRECORD = nullptr;
  const std::int32_t* UNITPATTERN = nullptr;
};

using varstruct::RELMATENTRY;

// The model as the solver reads it: the terms, residual terms and structure records of the
// model set-up with its GLM words, the fit's parameter set, and the relationship-matrix table
// with the workspace in which its matrices lie. Read only.
struct MODELINPUT {
  const model::MODELSTATE& model;
  const model::ParameterSet& params;
  varstruct::RELMATINPUT relmat;
};

// The data part as a pass formed it, kept by a fit whose design stays fixed: with a single
// residual scale and no weights it is the same in every pass that has the same scale, so later
// passes copy it back (store nodes 1..LL and the dense block) instead of accumulating the
// design again. Empty (SCALE 0) until a pass fills it.
struct DATAPART {
  double SCALE = 0.0;  // the factor 1/SCALEVALUE it was formed with
  std::int64_t LL = 0;
  std::int32_t NDENSE = 0, NEXTEQN2 = 0, NEXTEQN = 0;
  std::vector<std::int32_t> IW;
  std::vector<double> A, DENSE;
};

// Data part of the equations W'R^-1 W with the residual log-determinant terms: a single scale,
// sections with their own variance, identity, diagonal and unstructured trait sections (with
// missing-value patterns) and records correlated through products of structure components.
// With `kept` the single-scale unweighted data part is taken from, or stored into, it.
void FORMSSP(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, const DESIGNSTORE& design, PASSSTATE& pass,
             DATAPART* kept = nullptr);

// Adds the G-inverse blocks of the random terms, log|G| to LOGLSUM and the counts to NEDF
// (parameters found at their boundary are listed in pass.ZEROED, none changed):
// scaled identities, relationship matrices, single structures, products of structures and a
// relationship matrix times another component. Products of two relationship matrices are not
// available yet (Abort).
void ADDGINVERSE(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, PASSSTATE& pass);

// Moves the data of the factor-analytic levels without a specific variance of term `fa` onto
// its factor equations (factor row F(t,l) += Σ_j λ_jt·row L(j,l), and the factor pairs) and
// takes those level equations out of the elimination (head column 0). Runs after the data
// part and before the term's G-inverse rows; a full node pool is left to SSPCHECKROOM.
void ADDFAPATTERN(const RunContext& run, const model::ParameterSet& params, EQUATIONS& eq, const varstruct::FATERMLAYOUT& fa);

// ---------------------------------------------------------------------------------------------
// Elimination order.

// Forms the order of the sparse equations with method `method` (the !EQN setting; rewritten
// for the rest of the fit as the ordering step says) and writes the order file when the method
// asks for it. `orderfile` is the command file's stem followed by ".kqo".
//   in:      the model (terms and structure records; the relationship-matrix table, whose
//            genetic-group equations the keyed order eliminates last), the equations' pattern
//   in/out:  method; EQNFALLBACK, the run's record of a group ordering (!EQN 7 or 9) that
//            failed: set to that method on failure, and a later call asking for it uses
//            nested dissection (!EQN 8) instead
//   out:     perm (POS and EQN of every equation), rows.CROWPTR(NEXTEQN) = -1 (new factor rows)
//   failure: an Abort queued (run.failed()); a failed group ordering leaves the identity order.
void FORMORDER(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, EQPERMVIEW perm,
               FACTORROWS& rows, std::int32_t& method, std::int32_t& EQNFALLBACK,
               const std::string& orderfile);

// The program's own ordering (methods 0..6, 77 and all numbers with units digit 5..9).
void EQORDER(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, EQPERMVIEW perm,
             std::int32_t& method, const std::string& orderfile);

// Nested dissection through METIS (method 8).
void METISORDER(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm);

// Writes and reads the equation-order file. READORDERFILE returns 1 when a valid order of this
// model was read, 0 when the file is missing or belongs to another model, and -1 (with an Abort
// naming the file queued) when the file is short or corrupt.
void WRITEORDERFILE(const RunContext& run, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                    EQPERMVIEW perm, const std::string& orderfile);
int READORDERFILE(const RunContext& run, std::int32_t nmodelterms, std::int32_t ndense, std::int32_t nexteqn,
                  EQPERMVIEW perm, const std::string& orderfile);

// ---------------------------------------------------------------------------------------------
// Factorisation, solution and selected inverse.

// Per-pass vectors of the factorisation (1-based: element k at [k-1]).
struct SOLVEVECTORS {
  double* SOLN = nullptr;      // NEXTEQN: solutions by equation
  double* DINV = nullptr;      // NEXTEQN: tolerances in, inverse pivots out (by position)
  double* YPYSTEPS = nullptr;  // NDENSE: y'Py before each dense position
  double LOGDETC = 0.0;        // log|C|, accumulated
  double LOGDETX = 0.0;        // the dense positions' part of it
  std::int32_t* FIXTERMTAB = nullptr;  // (NFIXED+1) x NFIXED, column-major, or null
  std::int32_t NFIXED = 0;
  std::int64_t NODECALLS = 0;  // dense nodes of the last call (for the trace)
};

// Factorises and solves the equations in the order `perm`. The factor rows are built on the
// first call after a new order (rows.CROWPTR(NEXTEQN) = -1) and reloaded afterwards.
void SOLVA(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, SOLVEVECTORS& v,
           std::int32_t& NEDF, std::int32_t method);

// Forms the selected inverse on the factor's pattern: the dense block in DENSETRI, the diagonal
// by equation in DINV and the sparse rows by equation in the Ci store (rows.CIROWPTR, columns in
// IW(2,.), values in A). The supernodes come from the factor pattern; SNO, the qualifier's
// supernode setting, is only brought into 1..20 (20 outside it) for the control record.
void FORMCI(const RunContext& run, EQUATIONS& eq, EQPERMVIEW perm, FACTORROWS& rows, double* DINV,
            std::int32_t& SNO);

// ---------------------------------------------------------------------------------------------
// The factor as SOLVA leaves it, for routines that absorb further rows through it.

// Factor row of sparse position k (NDENSE < k <= NEXTEQN): the reduced equation of position
// k, unscaled, with its right-hand side and its entries at the positions c < k that are
// eliminated after it, in increasing order. `inUse` is false for a position that was not
// eliminated (its row holds nothing). The dense positions' rows are DENSETRI's.
struct FACTORROWVIEW {
  NODEPOOL* pool = nullptr;
  std::int64_t first = 0, last = 0;  // the row's nodes: right-hand side first, pivot last
  bool inUse = false;
  double rhs() const { return pool->A(first); }
  std::int64_t size() const { return inUse ? last - first - 1 : 0; }  // off-diagonal entries
  std::int32_t column(std::int64_t i) const { return pool->COL(first + 1 + i); }
  double value(std::int64_t i) const { return pool->A(first + 1 + i); }
};
FACTORROWVIEW FACTORROW(EQUATIONS& eq, const FACTORROWS& rows, std::int64_t k);

}  // namespace korvane::solver
