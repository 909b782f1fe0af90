// Shared working state of FORMGI and its class formers (not part of the public interface).
#pragma once

#include <cstdint>
#include <string_view>

#include "jobcontrol/runcontext.h"
#include "varstruct/varstruct.h"

namespace korvane::varstruct::detail {

// Single-precision limits compared in double precision.
inline constexpr double kTiny5 = static_cast<double>(1e-5f);  // 9.999999747378752e-06
inline constexpr double kTiny4 = static_cast<double>(1e-4f);  // 9.999999747378752e-05
inline constexpr double kStartPoint1 = static_cast<double>(0.1f);
inline constexpr double kCorrLimit = static_cast<double>(0.999f);

// What a class former tells the walk to do next.
enum class Next { kRecord, kErrorExit, kReturn };

// One record being formed, with the words the formers share (names as in the record).
struct RecordCtx {
  const RunContext run;  // held by value: a context made from the job at the call is a temporary
  model::ParameterSet& params;  // the fit's parameters, which the class forms clamp and hold
  const RELMATINPUT& relmat;
  FORMGIARGS& args;
  STRUCREC& rec;
  std::int32_t r;   // record number, 1-based
  std::int32_t n;   // dimension
  std::int32_t p;   // number of parameters
  std::int32_t f;   // first parameter, 1-based
  std::int32_t NV;  // trailing variances (classes below 9)
  // Positions of the variance-scale vectors: V3 = sigma, V2 = 1/sigma, V1 = 1/sigma^2
  // (0 when the record has no trailing variance).
  std::int64_t v3pos = 0, v2pos = 0, v1pos = 0;

  double& V(std::int64_t k) { return args.STRUCVALUES[k - 1]; }
  double& gamma(std::int32_t j) { return params.value(j); }
  double prvgamma(std::int32_t j) const { return params.previous(j); }
  std::int32_t& gtype(std::int32_t j) { return params.type(j); }
  std::int32_t& gstr(std::int32_t j) { return params.constraint(j); }
  double& trace(std::int32_t j) { return args.TRACETERMS[j - 1]; }
  double& logdet() { return args.STRUCLOGDET[r - 1]; }
  PARDERIV& deriv(std::int32_t j) { return args.PARDERIVDESC[j]; }
  bool tracing() const { return run.tracing(); }
};

// Lowers STRUCTOP by `count` when the positions fit above `floor` (the highest position of
// scratch that the record uses below its values, 0 for none) and returns true; otherwise
// queues the workspace Abort and returns false.
bool TAKEVALUES(RecordCtx& c, std::int64_t count, std::int64_t floor = 0);

// Class formers; each returns what the walk does next.
Next FORMAR(RecordCtx& c);                              // class 1
Next FORMCORU(RecordCtx& c);                            // class 5
Next FORMDIAG(RecordCtx& c);                            // class 8
Next FORMUS(RecordCtx& c, std::size_t& patternCursor);  // class 9
Next FORMANTE(RecordCtx& c);                            // class 11
Next FORMFA(RecordCtx& c);                              // class 15
Next FORMMRM(RecordCtx& c);                             // class 13

// Changes the sign of every loading column (m values each) with more negative than
// non-negative loadings: ΛΛ' is unchanged.
void NORMALISESIGNS(double* L, std::int32_t m, std::int32_t k);

// Constraint codes (1 free, 4 held) of the m x k loadings for this iteration's update: the
// factors are brought in one at a time while HOLDOFF < 0 in iterations 1..k, then all are
// free except k(k-1)/2 loadings that fix the rotation.
void FACTORUPDATES(const RunContext& run, const double* L, std::int32_t m, std::int32_t k, std::int32_t* codes,
                   std::int32_t ITERNO, std::int32_t HOLDOFF);

// Repairs trailing AR variances below 1e-5 before the variance-scale step reads them.
void REPAIRARVARIANCES(RecordCtx& c);

// Writes `text` as one line on the listing unit.
void LISTLINE(const RunContext& run, std::string_view text);

// A packed symmetric matrix of order n listed on the listing unit under `label`.
void LISTPACKED(const RunContext& run, std::string_view label, const double* a, std::int32_t n);

}  // namespace korvane::varstruct::detail
