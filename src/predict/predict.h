// PREDICT statements: predicted values of the response for combinations of classify levels,
// with the other model terms averaged, ignored or held at given values; their standard
// errors, standard errors of differences, t statistics of differences, contrasts and the
// _VPV_ matrix file.
//
// The stages: the statement is parsed when read (PARSEPREDICT); the present and associate
// lists are mapped on the data and every predicted cell becomes a design row before the fit
// (PREDMAPPING, SETUPPREDICT); the fit's final iteration absorbs the rows through its
// factored mixed-model equations (ABSORBPREDICT); the report writes the .kpv file, the XML
// and R items (WRITEPREDICT).
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}
namespace korvane::solver {
struct EQUATIONS;
struct EQPERMVIEW;
struct FACTORROWS;
}

namespace korvane::predict {

// Clears the statement table at the start of a cycle's statements.
void RESETPREDICT(Job& job);

// Parses the PREDICT statement in JOBLINE into the statement table (a continuation line
// after an averaging name is read too). `fittedOrder` is true for statements read after the
// design was formed (after the VCC lines). Failures are messages; the job goes on.
void PARSEPREDICT(Job& job, bool fittedOrder = false);

// TPREDICT is recognised but not carried out: a Note and the line in the primary results.
void PARSETPREDICT(Job& job);

// Scans the data once for the present and associate lists of all statements.
void PREDMAPPING(Job& job);

// Builds the prediction rows of every statement from the design as numbered for this fit
// and reserves the result area. Call once before the first iteration when NPREDICT >= 1.
void SETUPPREDICT(Job& job);

// Absorbs the prediction rows through the factorisation left by SOLVA: predicted values,
// their variances (and covariances for statements with options) in units of the residual
// scale, and the not-estimable flags. `DINV` holds the inverse pivots by position.
void ABSORBPREDICT(Job& job, solver::EQUATIONS& eq, solver::EQPERMVIEW perm,
                   const solver::FACTORROWS& rows, const double* DINV);

// The critical values of multiple comparisons (two-sided, levels 1, 2, 3 for 5 %, 1 % and
// 0.1 %, k means, df degrees of freedom), supplied by the report.
struct MULTIPLECOMPARISONS {
  float (*TUKEYCRIT)(std::int32_t level, std::int32_t k, float df) = nullptr;
  float (*BONFCRIT)(std::int32_t level, std::int32_t k, float df) = nullptr;
};

// Writes the .kpv file of the cycle (and the _VPV_ files, the XML and R items) from the
// result area; SIGMA2 is the residual scale of the fit.
void WRITEPREDICT(Job& job, double SIGMA2, const MULTIPLECOMPARISONS& mc);

}  // namespace korvane::predict
