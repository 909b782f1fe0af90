// Structure records and initial variance parameters: every random model term and every
// residual term is expanded into its variance-structure components (STRUC) with their
// parameters (the fit's parameter set, created here) at their starting values.
//
// A term is a direct product of components written with "." (A.ar1(B)); neighbouring plain
// factors form one identity block, and every variance function, pedigree factor and
// relationship-matrix function gets a record of its own. The term's variance link (word 4)
// then names its records (n + 10000 k: k records from n) or its single parameter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/records.h"

namespace korvane {
struct Job;
}

namespace korvane::model {

// What the structure set-up reads of the records of other subsystems: the variable table
// (kind, levels, components, name, argument-string number and remembered initial value of
// an entry), the relationship-matrix table, the named argument strings and the command-file
// kind. Entries are numbered from 1 as everywhere.
class STRUCVIEW {
 public:
  virtual ~STRUCVIEW() = default;
  virtual std::int32_t kind(std::int32_t v) const = 0;  // word 1
  virtual std::int32_t levels(std::int32_t v) const = 0;  // word 2
  virtual void setLevels(std::int32_t v, std::int32_t n) = 0;
  virtual std::int32_t word(std::int32_t v, int k) const = 0;  // words 3..8
  virtual float remembered(std::int32_t v) const = 0;  // word 9
  virtual void setRemembered(std::int32_t v, float value) = 0;
  virtual std::string name(std::int32_t v) const = 0;  // without trailing blanks

  // Relationship-matrix table: entries 1..NRELMAT, entry e's order (0 when undefined) and
  // whether the matrix itself (not only its inverse) is held; REINVERT forms it.
  virtual std::int32_t NRELMAT() const = 0;
  virtual std::int32_t relmatOrder(std::int32_t e) const = 0;
  virtual bool relmatHasMatrix(std::int32_t e) const = 0;
  virtual void relmatReinvert(std::int32_t e) = 0;
  // Whether entry e is a diagonal matrix (held as the matrix or as its inverse).
  virtual bool relmatDiagonal(std::int32_t) const { return false; }
  virtual void openMrmOutput() = 0;  // the .mrm file on channel 21 when not open

  // Argument strings of variance functions (initial values and "!G" constraint letters).
  virtual std::int32_t NASSIGN() const = 0;
  virtual std::string assignBody(std::int32_t s) const = 0;

  // 0 when the command file has the sibling program's extension (parameters of facv()
  // are then given in that program's order).
  virtual std::int32_t FILEKIND() const = 0;
};

// Grows the job's parameter set to `newSize` entries, the new ones free variances; a failed
// allocation fails the phase under way (JOBSTATUS = PHASECODE) and leaves the set as it was.
void GROWGAMMAS(Job& job, std::int32_t newSize);

// Pairwise-complete covariance matrix of the T traits (packed lower triangle by rows in
// varY, T(T+1)/2 values). Design rows come in sampling units of T rows, trait 1 first; the
// response of row r (0-based) is designValues[rowStart[r] - 1] (the design store's row
// pointers and values). Off-diagonal elements hold half the covariance; an element with
// fewer than two complete pairs is 1 on the diagonal and 0 off it. Listed as "Var_Y" when
// the listing channel is the .ksl file.
void RESPCOVAR(Job& job, double* varY, const std::int64_t* rowStart, const double* designValues,
               std::int64_t ndesignRows, std::int32_t T, double missing);

// Applies the argument string s (initial values, "!G" constraint letters) to the parameters
// of the last record, count()+1 .. count() + its parameter count.
void STRUCTCODES(Job& job, STRUCVIEW& view, std::int32_t s, std::int32_t comp);

// Completes the last STRUC record for the variance-function component `comp` (class,
// parameter count, variant, order) and appends its parameters at their initial values.
// `carried` is not 0 once some component of the term carries its own variance; `termInit`
// and `termConstraint` are the term's initial value and "!G" code; d the default value.
void DEFINESTRUCT(Job& job, STRUCVIEW& view, std::int32_t comp, std::int32_t& carried,
                  float& termInit, std::int32_t termConstraint, double d, bool wholeTerm);

// Expands one term into its STRUC records and parameters and rewrites its variance link.
// termVar: the term's entry (or the overlay term's entry for an overlaid term); addScale:
// add a scale parameter when no component carries one; residual: a RESIDUAL term.
// The flattened component list is returned in `components`.
void EXPANDSTRUCT(Job& job, STRUCVIEW& view, std::int32_t termVar,
                  std::vector<std::int32_t>& components, bool addScale, TERMREC& term,
                  bool residual, double d);

// Creates STRUC and the variance parameters of the random model terms and the residual
// sections, from MODELTERMS, RESIDTERMS, SIGMA2, SCALEFIXED, VARYPTR and the spatial layout.
void SETUPSTRUCTURES(Job& job, STRUCVIEW& view);

// The same over the job's own variable table, relationship matrices and argument strings.
void SETUPSTRUCTURES(Job& job);

}  // namespace korvane::model
