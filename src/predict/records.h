// Records of the PREDICT statements that live in the job state: the statement table, the
// prediction-factor entries, the present and associate sets, the pseudo record of the cell
// being predicted and the positions of the prediction store and result area in the two
// workspaces. The parser fills them, the prediction design and the absorption complete
// them, and the predicted-value report reads them after the fit.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::predict {

inline constexpr int kMaxPredict = 20;      // statements of a job
inline constexpr int kPredSlots = 100;      // factor entries of all statements together
inline constexpr int kMaxSets = 8;          // present and associate sets of a job
inline constexpr int kMaxSetMembers = 4;
inline constexpr int kMaxValues = 10000;    // values of one list

// Option bits of a statement (statement word kOptions).
enum PredOption : std::int32_t {
  kOptVpv = 1,
  kOptTdiff = 2,
  kOptTwoStage = 4,
  kOptSed = 8,
  kOptMarginal = 16,
  kOptMarginalContrast = 32,
  kOptContrast = 64,
};

// Words of a statement record of PREDTAB (1-based); record 0 is the header.
enum StatementWord : int {
  kNClassify = 1,    // classify factors of the statement
  kRowsBefore = 2,   // prediction rows of the statements before it
  kLastRow = 3,      // its last row, the sum row; -1: disabled by the set-up
  kBlockOffset = 4,  // offset of its block in the prediction result area
  kOptions = 5,      // PredOption bits
  kTermUse = 6,      // index + 1 of its term-use list in TERMUSE, 0 when none
  kContrasts = 7,    // RWORK position of the !CONTRAST count and coefficients, 0 when none
  kPrintAll = 8,     // 1: not-estimable rows are written too
};
// Header words of PREDTAB record 0.
inline constexpr int kHeaderNPFAC = 1;
inline constexpr int kHeaderNPREDICT = 3;

// Words of a factor entry (PREDSLOT). Row 0 describes the model's prediction factors, row k
// holds statement k's settings; entry (k, j) is element NPFAC * k + j - 1. Words 5 and 9 are
// not used: the walk over the cells and the sets keep their own state.
enum SlotWord : int {
  kColumn = 1,      // row 0: data column (0 for Trait); row k: the column when classified
  kVariable = 2,    // row 0: the variable last met for the column
  kPosition = 2,    // row k, indexed by classify position p: the factor at position p
  kFixedVar = 3,    // row 0: the variable when in a fixed term
  kCount = 3,       // row k: number of values (levels when none were given)
  kRandomVar = 4,   // row 0: the variable when in a random term (not and())
  kValues = 4,      // row k: RWORK position of the given values
  kAverage = 6,     // row k: 1 when averaged, or the number of weights
  kWeights = 7,     // row k: RWORK position of the weights
  kLevels = 8,      // row 0: levels of the variable (1 for a covariate)
  kListMark = 8,    // row k: set number, or +-1 for a !PARALLEL factor
  kListLink = 10,   // row k: -(NPFAC + L) !PRESENT, +(NPFAC + L) !ASSOCIATE, then -u / +u
};
using PREDSLOT = std::array<std::int32_t, 10>;

// One present or associate set: its members in decreasing order of their level counts
// (member 0 leads) and what the data scan found.
struct PREDSET {
  std::int32_t NMEMBERS = 0;
  std::int32_t CODE = 0;  // < 0 present set, > 0 associate set
  std::array<std::int32_t, kMaxSetMembers> VAR{}, COLUMN{}, LEVELS{};
  // Present set: per leading level l (element l - 1) the combination codes of members 2..m
  // that occur with it, ascending (code 1 for a one-member set).
  std::vector<std::vector<std::int32_t>> PRESENT;
  // Associate set: ASSOC[i][l - 1] the level of member i that goes with leading level l
  // (member 0: l itself when it occurs), 0 when never seen.
  std::vector<std::vector<std::int32_t>> ASSOC;
  bool present() const { return CODE < 0; }
};

struct PREDLISTS {
  std::int32_t NASSOC = 0;    // !ASSOCIATE lists read
  std::int32_t NPRESENT = 0;  // !PRESENT lists read
  std::int32_t NLISTS = 0;    // sets made by the mapping
  std::array<PREDSET, kMaxSets> SETS;
};

// Positions of the prediction store and result area (1-based workspace positions).
struct PREDWORK {
  std::int64_t ROWPTR = 0;    // IWORK: NROWS + 1 row starts (1-based entry numbers)
  std::int64_t ROWEQN = 0;    // IWORK: equation of each entry
  std::int64_t ROWVAL = 0;    // RWORK: value of each entry
  std::int64_t NROWS = 0;     // prediction rows of all statements
  std::int64_t RESULT = 0;    // RWORK: the prediction result area
  std::int64_t RESULTLEN = 0;
  std::int64_t NEFLAGS = 0;   // IWORK: one not-estimable flag per row
  bool FORMED = false;        // the absorption has filled the result area
};

struct PREDSTATE {
  std::array<std::array<std::int32_t, 8>, kMaxPredict + 1> PREDTAB{};
  std::vector<PREDSLOT> SLOTS = std::vector<PREDSLOT>(kPredSlots);
  PREDLISTS lists;
  // Term-use lists of !IGNORE / !ONLYUSE: per model term +variable (used) or -variable.
  std::vector<std::vector<std::int32_t>> TERMUSE;
  std::array<std::string, kMaxPredict + 1> TEXT;  // each statement's line, for messages
  std::vector<float> PREDRECORD;  // element 0 the trait, element c data column c
  PREDWORK work;
  // Per statement: the variance of the sum of its estimable predictions (units of the
  // residual scale), formed when some are not estimable and no full block is kept.
  std::array<double, kMaxPredict + 1> ESTIMABLESUM{};
  // VPREDICT: set by the statement of the cycle; the directive file it wrote.
  std::int32_t VPREDSET = 0;
  std::string KVFFILE;

  std::int32_t& NPFAC() { return PREDTAB[0][kHeaderNPFAC - 1]; }
  std::int32_t& NPREDICT() { return PREDTAB[0][kHeaderNPREDICT - 1]; }
  std::int32_t& stmt(int k, StatementWord w) { return PREDTAB[k][w - 1]; }
  PREDSLOT& slot(int k, int j) { return SLOTS[static_cast<std::size_t>(NPFAC()) * k + j - 1]; }
  std::int32_t& slotWord(int k, int j, SlotWord w) { return slot(k, j)[w - 1]; }
};

}  // namespace korvane::predict
