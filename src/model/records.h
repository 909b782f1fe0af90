// Records of the model that later subsystems read: the term lists, the counts of the design,
// the variance-structure records and the variance parameters.
//
// Tables are stored from index 0; record k of a table (as numbered in messages, files and in
// the words of other records, which stay 1-based) is element k-1.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvane::model {

// A row descriptor: how the rows of one structure matrix (or its inverse or a derivative)
// are generated from the structure value store.
struct ROWDESC {
  std::int64_t CODE = 0;  // row code: names the matrix form
  std::int64_t W2 = 0;    // meaning depends on the code (scale index, derivative mode, ...)
  std::int64_t W3 = 0;    // as a rule the first-value index into the structure value store
};

// One variance-structure component: ten words and two row descriptors (A: the matrix,
// B: its inverse). Words (1-based as named): 1 dimension, 2 class code, 3 number of
// parameters, 4 first parameter (1-based index into GAMMAS), 5 trailing variances / variant,
// 6 order, 7..10 as set by the structure set-up.
struct STRUCREC {
  std::array<std::int32_t, 10> W{};
  ROWDESC A;
  ROWDESC B;

  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
};

// A model or residual term: nine words (1-based as named): 2 number of equations (residual
// sections: number of design rows), 4 variance link, 8 and 9 two single-precision results
// of the term's Wald test stored bitwise.
struct TERMREC {
  std::array<std::int32_t, 9> W{};

  std::int32_t& word(int k) { return W[k - 1]; }
  std::int32_t word(int k) const { return W[k - 1]; }
};

// Constraint codes of GAMMASTR, by the letters "PZUFCSB".
enum GammaConstraint : std::int32_t {
  kFree = 1, kZero = 2, kUnrestricted = 3, kFixed = 4, kConstrained = 5, kBoundary = 6, kBounded = 7
};

// Type codes of GAMMATYPE, by the letters "VCRXXLUIXX".
enum GammaType : std::int32_t {
  kVariance = 1, kCovariance = 2, kCorrelation = 3, kLoading = 6, kTypeU = 7, kTypeI = 8
};

struct MODELSTATE {
  std::vector<TERMREC> MODELTERMS;  // NMODELTERMS entries, at most 250
  std::vector<TERMREC> RESIDTERMS;  // NRESIDTERMS entries, at most 250
  std::vector<std::array<std::int32_t, 7>> RESPONSES;  // seven words per trait
  std::int32_t NTRAITS = 0;
  std::int32_t NFIXED = 0;       // fixed terms: those before the first random term
  std::int32_t NDENSE = 0;       // equations in the dense leading block
  std::int32_t NEXTEQN = 0;      // number of the last equation
  std::int32_t NEXTEQN2 = 0;     // as NEXTEQN, counting only the solved system's terms
  std::int32_t NDESIGNROWS = 0;  // design rows (records) of the analysis
  std::int32_t GLMTRAITS = 0;

  std::vector<STRUCREC> STRUC;  // NSTRUC records

  // Variance parameters, grown together (capacity MAXGAMMA, NGAMMA in use).
  std::vector<double> GAMMAS;
  std::vector<double> PRVGAMMAS;
  std::vector<std::int32_t> GAMMATYPE;
  std::vector<std::int32_t> GAMMASTR;
  std::int32_t NGAMMA = 0;
  std::int32_t MAXGAMMA = 0;
};

}  // namespace korvane::model
