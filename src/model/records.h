// Records of the model that later subsystems read: the term lists, the counts of the design,
// the variance-structure records and the variance parameters.
//
// Tables are stored from index 0; record k of a table (as numbered in messages, files and in
// the words of other records, which stay 1-based) is element k-1.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// A row descriptor: how the rows of one structure matrix (or its inverse or a derivative)
// are generated from the structure value store.
struct ROWDESC {
  std::int64_t CODE = 0;  // row code: names the matrix form
  std::int64_t W2 = 0;    // meaning depends on the code (scale index, derivative mode, ...)
  std::int64_t W3 = 0;    // as a rule the first-value index into the structure value store
};

// Words of a STRUC record, 1-based as numbered in messages and traces.
enum class StrucWord : int {
  kDimension = 1,       // order of the component matrix
  kClass = 2,           // StrucClass
  kNParameters = 3,     // variance parameters the record owns
  kFirstParameter = 4,  // parameter number (1-based) of its first parameter; 0 when none
  kVariant = 5,         // 0 none, 1 extra scale, n one variance per level; fa: -1 fa/facv, 1 xfa, 0 rr
  kOrder = 6,           // digit of the function name, number of factors, or mrm list code
  kTerm = 7,            // VARTABLE entry of the term the record belongs to
  kComponent = 8,       // VARTABLE entry of the component (0 when none)
  kTermSize = 9,        // levels of the term's VARTABLE entry
};

// Class codes of STRUC records (word kClass). A relationship matrix m of the data part has
// the class RELMATCLASS(m).
enum StrucClass : std::int32_t {
  kClassPedigree = -1,       // pedigree relationship (a pedigree factor, nrm)
  kClassIdentity = 0,        // plain factor, product of plain factors, id(, idv
  kClassAR = 1,              // autoregressive of order k
  kClassARMA = 3,            // arma (two parameters)
  kClassCorrelation = 5,     // correlation functions co...: coru, corg, corh
  kClassDiagonal = 8,        // diag (idh)
  kClassUnstructured = 9,    // us
  kClassAnte = 11,           // ante-dependence
  kClassMRM = 13,            // mrm with one or more relationship matrices
  kClassFactorAnalytic = 15, // fa, facv, xfa, rr
};
constexpr std::int32_t RELMATCLASS(std::int32_t m) { return -(m + 1); }

// One variance-structure component: ten words (StrucWord; word 10 spare) and two row
// descriptors (A: the matrix, B: its inverse).
struct STRUCREC {
  std::array<std::int32_t, 10> W{};
  ROWDESC A;
  ROWDESC B;

  std::int32_t& word(StrucWord w) { return W[static_cast<int>(w) - 1]; }
  std::int32_t word(StrucWord w) const { return W[static_cast<int>(w) - 1]; }
  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
};

// Words of a model or residual term record (TERMREC), 1-based as numbered.
enum class TermWord : int {
  kVariable = 1,    // VARTABLE entry x sign (-1 for a term written with a leading "-")
  kSize = 2,        // model terms: random flag (0 fixed, 1 random), replaced by the number of
                    // equations in fitted order; residual terms: levels (design rows)
  kGroup = 3,       // bracket group, 0 when none
  kLink = 4,        // variance link (TermLink; 1..9998 a parameter number, n + 10000 k k STRUC records from n)
  kConstraint = 5,  // constraint code of "!G" (GammaConstraint: 1 P, 2 Z, 3 U, 4 F), 0 none
  kRemlFlag = 6,    // set by the fit for terms whose link is 1 or more
  kInitial = 7,     // initial value (single precision)
  kResult1 = 8,     // first single-precision result of the term's Wald test (report)
  kResult2 = 9,     // second single-precision result of the term's Wald test (fit, report)
};

// A model or residual term: nine words (TermWord), the real ones stored bitwise.
struct TERMREC {
  std::array<std::int32_t, 9> W{};

  std::int32_t& word(TermWord w) { return W[static_cast<int>(w) - 1]; }
  std::int32_t word(TermWord w) const { return W[static_cast<int>(w) - 1]; }
  float real(TermWord w) const { return std::bit_cast<float>(word(w)); }
  void setReal(TermWord w, float v) { word(w) = std::bit_cast<std::int32_t>(v); }
  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
  float real(int k) const { return std::bit_cast<float>(W[k - 1]); }
  void setReal(int k, float v) { W[k - 1] = std::bit_cast<std::int32_t>(v); }
};

// Variance link values (word kLink) other than parameter numbers and record runs.
inline constexpr std::int32_t kLinkAnd = -3333;     // an and() term
inline constexpr std::int32_t kLinkNone = -1;       // the term gets no records
inline constexpr std::int32_t kLinkCovered = -2;    // a term covered by an overlay
inline constexpr std::int32_t kLinkOverlay = -3;    // a structure term overlaying the terms before it
inline constexpr std::int32_t kLinkOwnScale = 9999; // a random term whose variance needs a scale
inline constexpr std::int32_t kLinkRecordRun = 10000;  // n + 10000 k: k STRUC records from n

// The link of a run of `count` STRUC records from record `first`, and its two parts.
constexpr std::int32_t RECORDRUNLINK(std::int32_t first, std::int32_t count) {
  return first + kLinkRecordRun * count;
}
constexpr std::int32_t LINKFIRSTRECORD(std::int32_t link) { return link % kLinkRecordRun; }
constexpr std::int32_t LINKRECORDCOUNT(std::int32_t link) { return link / kLinkRecordRun; }

// Words of a RESPONSES record, 1-based as numbered.
enum class ResponseWord : int {
  kVariable = 1,      // VARTABLE entry of the response
  kDistribution = 2,  // Distribution
  kLink = 3,          // link code: 0 identity; binomial 1 logit, 2 probit, 3 cloglog; Poisson 1 log, 2 sqrt
  kWeight = 4,        // weight variable, 0 none
  kMarginal = 5,      // marginal flag
  kPhi = 6,           // PHI (single precision)
  kDis = 7,           // DIS (single precision)
};

// Distributions of a response (word kDistribution).
enum Distribution : std::int32_t { kNormal = 0, kBinomial = 1, kPoisson = 2, kGammaDist = 3 };

// A response: seven words (ResponseWord), read as an array of words from index 0 too.
struct RESPONSEREC : std::array<std::int32_t, 7> {
  std::int32_t& word(ResponseWord w) { return (*this)[static_cast<std::size_t>(w) - 1]; }
  std::int32_t word(ResponseWord w) const { return (*this)[static_cast<std::size_t>(w) - 1]; }
};
inline float RESPREAL(const RESPONSEREC& r, int k) { return std::bit_cast<float>(r[k - 1]); }
inline void SETRESPREAL(RESPONSEREC& r, int k, float v) { r[k - 1] = std::bit_cast<std::int32_t>(v); }
inline float RESPREAL(const RESPONSEREC& r, ResponseWord w) { return std::bit_cast<float>(r.word(w)); }
inline void SETRESPREAL(RESPONSEREC& r, ResponseWord w, float v) {
  r.word(w) = std::bit_cast<std::int32_t>(v);
}

// The state of the compound-term iterator (A*B, A/B): one instance shared by every caller.
struct SUBTERMSTATE {
  std::int32_t COUNTER = 0;            // 0 = idle
  std::int32_t NSEP = 0;               // separators found, at most 6
  std::array<std::int32_t, 8> SEP{};   // p(0) = 0, p(1..n), p(n+1) = text length + 1
  std::int32_t MODEWORD = 0;           // -1 nesting, 0 factorial, then 10 d + j for a pair
  std::int32_t PAIRD = 0, PAIRJ = 0;   // the factorial pair in progress
};

// The spatial record layout of a cycle: design rows follow RECORDORDER when its position is
// above 0; each residual section's (rows, columns) stands in SECTIONTABLE.
struct SPATIALLAYOUT {
  std::array<std::int64_t, 2> SPATIALORDER{};  // IWORK positions of RECORDORDER, SECTIONTABLE
  std::int32_t NCELLSADDED = 0;                // empty grid cells inserted
};

// Constraint codes of the parameters (ParameterSet::constraint), by the letters "PZUFCSB".
enum GammaConstraint : std::int32_t {
  kFree = 1, kZero = 2, kUnrestricted = 3, kFixed = 4, kConstrained = 5, kBoundary = 6, kBounded = 7
};

// Within one parameter update a code above kHeldThisUpdate marks a parameter that the update
// has moved by a rule of its own and holds there; the update ends by restoring the code
// modulo kHeldThisUpdate. A free parameter of an unstructured matrix replaced by its EM update
// is marked kEMReplaced, which the restraints turn into kEMReplacedHeld (free again after the
// update); a variance held at its lower bound becomes kBoundHeld (bounded after the update).
inline constexpr std::int32_t kHeldThisUpdate = 10;
inline constexpr std::int32_t kBoundHeld = kBounded + kHeldThisUpdate;
inline constexpr std::int32_t kEMReplacedHeld = kFree + 2 * kHeldThisUpdate;
inline constexpr std::int32_t kEMReplaced = kFree + 7 * kHeldThisUpdate;

// Type codes of the parameters (ParameterSet::type), by the letters "VCRXXLUIXX".
enum GammaType : std::int32_t {
  kVariance = 1, kCovariance = 2, kCorrelation = 3, kLoading = 6, kTypeU = 7, kTypeI = 8
};

// Letters of the codes: letter k (1..10) of type code k, letter 10 + k of constraint code k.
inline constexpr const char* PTYPELETTERS = "VCRXXLUIXXPZUFCSB???";

inline constexpr int kMaxTerms = 250;
inline constexpr int kMaxResponses = 20;

// The design rows of the analysis, one per retained record and trait: row r = 1..NDESIGNROWS
// owns the entries DESIGNPTR(r) .. DESIGNPTR(r+1)-1 (1-based positions, element r-1), each an
// equation number and a value; the first is equation 1 holding the response (MISSINGVALUE8
// when it is missing and the model has no missing-value term, 0 when it has one), the others
// follow with ascending equations. ROWRECORD(r) (element r-1) is the data record of row r,
// negative for a cell added to complete a spatial grid. The design former writes the store
// (growing it as the rows are formed); the fit, the solver and the report read it where it
// stands, and a GLM fit writes its working variates over the responses.
struct DESIGNSTORE {
  std::vector<std::int64_t> DESIGNPTR;  // NDESIGNROWS+1 entries, 1-based positions
  std::vector<std::int32_t> DESIGNCOL;
  std::vector<double> DESIGNVAL;
  std::vector<std::int32_t> ROWRECORD;  // empty when the rows are not tied to data records
  std::int64_t ROWS() const { return static_cast<std::int64_t>(DESIGNPTR.size()) - 1; }
  // The data record of row r (r itself when the store has no record table).
  std::int32_t RECORD(std::int64_t r) const {
    return ROWRECORD.empty() ? static_cast<std::int32_t>(r) : ROWRECORD[static_cast<std::size_t>(r - 1)];
  }
};

struct MODELSTATE {
  std::vector<TERMREC> MODELTERMS;  // NMODELTERMS entries, at most 250
  std::vector<TERMREC> RESIDTERMS;  // NRESIDTERMS entries, at most 250
  std::vector<RESPONSEREC> RESPONSES;  // seven words per trait
  std::int32_t NTRAITS = 0;
  std::int32_t NTRAITSMODEL = 0;  // NTRAITS when the term part of the model line began

  // Model-line state.
  std::int32_t RANDOMFLAG = 0;   // random flag of the next term
  std::int32_t GROUPCOUNT = 0;   // "[" groups opened so far
  std::int32_t CURGROUP = 0;     // bracket group of the next term
  std::int32_t SCALEFIXED = 0;   // -1 when the residual scale is fixed
  std::int32_t MARGINALFLAG = 0;
  std::int64_t GLMWORKPTR = 0;   // RWORK position before the per-record GLM arrays
  std::int32_t GLMFLAG = 0;      // -1 when a response is not normal
  SUBTERMSTATE SUBTERM;

  // Section, row and column factors of the first residual term.
  std::int32_t SECTIONVAR = 0, ROWVAR = 0, COLVAR = 0;
  SPATIALLAYOUT spatial;

  // Initial-value strings of variance functions, numbered from 1 (word 8 of a kind-8 entry).
  std::vector<std::pair<std::string, std::string>> INITSTRINGS;

  std::int32_t NSTRUCCAP = 0;     // structure capacity for this design
  std::int32_t VCCCOUNT = 0;      // IWORK position of the constraint table, 0 when none
  std::int32_t VCCCOUNT2 = 0;     // the constraint reader's second counter
  bool STRUCALLOCATED = false;    // the structure store of the run exists
  std::int32_t NFIXED = 0;       // fixed terms: those before the first random term (-1: no marker)
  std::int32_t NDENSE = 0;       // equations in the dense leading block
  std::int32_t NEXTEQN = 0;      // number of the last equation
  std::int32_t NEXTEQN2 = 0;     // as NEXTEQN, counting only the solved system's terms
  // Design rows (records x traits) of the analysis and their store.
  std::int32_t NDESIGNROWS = 0;
  DESIGNSTORE DESIGN;
  std::int32_t GLMTRAITS = 0;

  std::vector<STRUCREC> STRUC;  // NSTRUC records

  // The variance parameters are the fit's (job.fit.params, model/paramset.h).

  // Set by the fit before the structure set-up: the starting residual scale by which
  // default initial values are multiplied (0.33 s^2 of the first response when the residual
  // scale is fixed, 1.0 otherwise), and the RWORK position of the packed response
  // covariance matrix Var_Y (0 for one trait).
  double SIGMA2 = 1.0;
  std::int64_t VARYPTR = 0;
};

}  // namespace korvane::model
