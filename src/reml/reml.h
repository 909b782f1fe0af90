// AI-REML estimation: the fit driver, one average-information iteration, the working
// variables, the AI matrix, the scores and the variance-parameter update with its step
// control, restraints and parameter links.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "reml/glm.h"
#include "reml/patterns.h"
#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane {
struct Job;
}

namespace korvane::reml {

// The fit's control record: twelve words, all zero when a fit begins (1-based names).
struct ITERCTL {
  std::array<std::int32_t, 12> W{};
  std::int32_t& HOLDOFF() { return W[1]; }
  std::int32_t& PASS() { return W[2]; }
  std::int32_t& EQN() { return W[3]; }
  std::int32_t& SLO() { return W[4]; }
  std::int32_t& WVR() { return W[5]; }
  std::int32_t& ARL() { return W[6]; }
  std::int32_t& SNO() { return W[7]; }
  std::int32_t& AIS() { return W[8]; }
  std::int32_t& CONTROLFILE() { return W[10]; }
  std::int32_t& PASSSTATE() { return W[11]; }
};

// Parameter links of the VCC lines: VCCLINK(p) the master of p (0 free; a master is linked
// to itself), VCCFACTOR(p) the factor of p. Both 1-based over NGAMMA + 1 entries; empty when
// no VCC line was read.
struct VCCSTATE {
  std::vector<std::int32_t> VCCLINK;
  std::vector<double> VCCFACTOR;
  bool read() const { return !VCCLINK.empty(); }
};

// Working variables per record: row r (1-based) holds key 0 (the response) and keys 1..n;
// stored densely, NDESIGNROWS x (n+1), row-major.
struct WVBLOCK {
  std::int32_t n = 0;
  std::vector<double> V;
  double& at(std::int64_t r, std::int32_t key) { return V[(r - 1) * (n + 1) + key]; }
};

// The scalars of one fit and the areas the iteration, the update and the report share.
// Areas are held here as vectors rather than in RWORK slices: SCORE (n+1), AIM and AII
// (packed, order n+1) are 1-based as element k at [k-1].
struct FITSTATE {
  std::int32_t ITERNO = 0;
  std::int32_t NEDF = 0;
  double SIGMA2 = 1.0;
  bool SCALEFIXED = false;
  double SCALEVALUE = 1.0;
  double STEPSIZE = 0.0;
  double LOGLSUM = 0.0;
  double PREVLOGL = 0.0;
  double YPY = 0.0;
  double LOGDETC = 0.0;
  double LOGDETX = 0.0;
  std::int32_t MAXITER = 0;
  std::int32_t WINDBACKS = 0;
  std::int32_t EXTRAITER = 0;
  // Set from the iteration that reaches MAXITER on (the fit sets MAXITER one past a converged
  // iteration when there are PREDICT statements): every full pass then forms the predictions.
  bool FINALFLAG = false;
  // Where a full pass with ctl.PASS() above 3 copies its dense block after the solve.
  double* DENSECOPY = nullptr;

  // Equations and their solution.
  solver::EQUATIONS eq;
  solver::DATAPART dataPart;  // the data part of the first pass, reused while it stands
  solver::FACTORROWS rows;
  std::vector<std::int32_t> EQPERM;  // 2 NEXTEQN + 2 integers; word 1 = -1: order not formed
  std::vector<double> SOLN, DINV, DENSESS, RESID;
  // Fixed-term table, NFIXED + 1 rows by NFIXED columns (column-major): row 1 the size of
  // fixed term c, row NFIXED + 1 its last equation until the first factorisation writes the
  // ranks of the terms' blocks into rows 2..c + 1 of column c and clears it.
  std::vector<std::int32_t> FIXTERMTABLE;

  // AI pieces.
  std::vector<double> SCORE, AIM, AII;
  // The working variables of a full pass, kept so that later passes reuse their memory.
  WVBLOCK wv;

  // Structure forming of the fit (descriptors, log-determinant derivatives).
  varstruct::FORMGIARGS gi;
  std::vector<double> STRUCSTORE;

  VCCSTATE vcc;
  ITERCTL ctl;
  MVPATTERNLIST mv;  // missing-value patterns of multivariate residual sections
  GLMSTATE glm;      // working variates of binomial and Poisson responses

  solver::EQPERMVIEW perm() { return solver::EQPERMVIEW{EQPERM.data()}; }
};

// Single-precision constants as the update uses them, widened.
inline double sp(float v) { return static_cast<double>(v); }

// ---------------------------------------------------------------------------------------------
// The fit.

// The model as the numerical core reads it, from the job state: the model records, the fit's
// parameter set, and the relationship-matrix table with the workspace it points into.
varstruct::RELMATINPUT RELMATOF(Job& job);
solver::MODELINPUT MODELOF(Job& job);

// The set-up of a fit on a design store: the fit's controls and residual scale, the structure
// records and parameters (made by the caller when `setupStructures` is false), the VCC lines,
// the GLM checks, the work areas and the starting values (read from, or written to, the
// .ksv). False when the fit is not to run: a failed set-up, GLM data that fail their checks,
// work areas that do not fit, or !MAX 0, which only writes the starting values.
bool REMLSETUP(Job& job, FITSTATE& fit, model::DESIGNSTORE& design, bool setupStructures);

// The fit after REMLSETUP: the iterations to convergence or their limit, the log-likelihood
// summary and the information criteria; its report follows. A GLM fit replaces the
// responses of the design by its working variates.
void REMLFIT(Job& job, FITSTATE& fit, model::DESIGNSTORE& design);

// One full pass at the current parameter values, as any iteration runs it.
void FULLPASS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// The denominator-df solves: the equations solved again at each free parameter raised by
// 1.0001 (the parameter restored after), then one full pass at the estimates, each dense block
// kept in `area` (NGAMMA + 1 slots of DENSELEN). The full pass leaves the state the report
// shows (and forms the predictions again, as every full pass of a finished fit does). False,
// with a Warning queued, when the area does not fit the workspace.
bool DDFSOLVES(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, std::vector<double>& area);

// Passes of REMLITERATION (ctl.PASS()): solve only; the GLM working-variate passes 0..2 end
// after the residuals; a full pass forms the AI matrix, the predictions (when FINALFLAG is
// set), the selected inverse and the scores, and updates the parameters; a value above
// kPassFull is a full pass that also copies its dense block to fit.DENSECOPY after the solve.
inline constexpr std::int32_t kPassSolveOnly = -1;
inline constexpr std::int32_t kPassFull = 3;
inline constexpr std::int32_t kPassFullCopyDense = 4;

void REMLITERATION(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// ---------------------------------------------------------------------------------------------
// Working variables and the AI matrix.

void CALCRESID(double* resid, const model::DESIGNSTORE& design, const double* soln);
void FORMWVG(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv);
void FORMWVR(Job& job, FITSTATE& fit, WVBLOCK& wv);

// The working-variable file (output stem + .kwv): per record the pairs (key, value), key 0
// the response, seven pairs to a line.
void WRITEKWV(Job& job, WVBLOCK& wv, std::int64_t nrecords);

// [y Q]'R^-1[y Q] into AIM and W_e'R^-1[y Q] into the cross-product rows (NEXTEQN x (n+1)).
void FORMWVCP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv,
              double* cprows);

// Absorbs the cross-product rows through the factored equations: AIM := [y Q]'P[y Q].
void AIABSORB(Job& job, FITSTATE& fit, double* cprows);

// Scores of G-structure and residual parameters (trace parts).
void FORMSCOREG(Job& job, FITSTATE& fit);
void FORMSCORER(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// ---------------------------------------------------------------------------------------------
// Factor-analytic terms with levels without a specific variance (every rr level, xfa levels
// whose ψ is exactly 0). Their equations stay out of the elimination; the effects of those
// levels are u_jl = Σ_t λ_jt f_tl, and their loadings enter the model through the design
// (Z_f = Z_u Λ) rather than through G.

// Calls f(layout) for every such term of the fit, with its equations in place.
void FORZEROPSITERMS(Job& job, const std::function<void(const varstruct::FATERMLAYOUT&)>& f);

// Rebuilds those levels' effects in the solutions from the factor solutions.
void FAZEROSOLUTIONS(Job& job, FITSTATE& fit);

// The inverse-diagonal (prediction error variance) of those levels from the factors' block
// of the selected inverse: Ci(u_jl, u_jl) = λ_j' C_ff λ_j. Runs after the selected inverse.
void FASCORES(Job& job, FITSTATE& fit);

// R^-1 as one weight per record for a residual variance without correlation (a single scale or
// sections with their own variance), as the cross products use it; false, with an Abort
// queued, for other residual structures.
bool DIAGONALRWEIGHTS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design,
                      std::vector<double>& omega);

// Working variables of the loadings of those levels: with w_j = Z_j'R^-1 e (from the
// residuals of fit.RESID), dV/dλ_jt P y = Z_j f_t + Z_u (λ_t ⊗ w_j). Overwrites their keys.
void FAZEROWV(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv);

// Adds λ_jt times the cross-product row of each such level equation L(j,l) into the row of
// its factor equation F(t,l), as the equations carry that level's data in the factor rows.
void FAAITERMS(Job& job, double* cprows);

// Trace part of the scores of those loadings: -Σ_l (C B)_{F(t,l), L(j,l)}, B the data cross
// products W'R^-1 Z_j of the level's equations with the solved ones and C the inverse of the
// coefficient matrix (tr(P dV) = 2 tr(G Z'P dZ) with Z'P Z_j = G^-1 C B).
void FAZEROSCORES(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design);

// ---------------------------------------------------------------------------------------------
// Update, restraints and links.

void UPDATEVP(Job& job, FITSTATE& fit);

// The step size from the mean relative change `mean` of the proposed changes (S enters as
// the step that the slow mode allows; nL loadings with their penalty LPen).
void STEPSIZERULE(double& S, double mean, std::int32_t iterno, std::int32_t nL, double LPen);

// Restraint stage of one update on parameter q (1-based): returns true when the caller must
// repeat the pass (a restrained loading while the step is large).
struct RESTRAINCTX {
  double LPen = 1.0;
  double STEPSIZE = 1.0;
  std::int32_t Nadj = 0;
  bool detailed = false;
};
bool RESTRAIN(Job& job, RESTRAINCTX& c, std::int32_t q, double old);

void VCCFOLDAI(double* M, std::int32_t n, const VCCSTATE& vcc);
void VCCFOLDSCORE(double* M, std::vector<double>& V, std::vector<double>& X, std::int32_t n,
                  const VCCSTATE& vcc);

// Whether the report calculates the denominator DF of the Wald tests: !DDF -1 suppresses them;
// they need two or more fixed terms, one trait and 1 to 19 parameters, and without an
// explicit !DDF fewer than 500 dense equations.
bool DDFCALCULATED(Job& job, const FITSTATE& fit);

// Reads the VCC line in job.line (and the statements after it).
void VCCLINES(Job& job, FITSTATE& fit);
// Processes one VCC line's text (the part after the keyword).
void VCCLINE(Job& job, FITSTATE& fit, const std::string& text);

}  // namespace korvane::reml
