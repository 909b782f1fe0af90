// The variance parameters of a model as one set: their values, the values of the previous
// iteration, and their type and constraint codes, grown together. The model set-up creates the
// set (the parameters of every structure at their starting values), the fit changes it, and
// every other routine reads it through a const reference with the accessors below, which
// number the parameters from 1.
#pragma once

#include <cstdint>
#include <vector>

namespace korvane::model {

struct ParameterSet {
  std::vector<double> GAMMAS;           // values
  std::vector<double> PRVGAMMAS;        // values of the previous iteration
  std::vector<std::int32_t> GAMMATYPE;  // GammaType codes
  std::vector<std::int32_t> GAMMASTR;   // GammaConstraint codes
  std::int32_t NGAMMA = 0;              // parameters in use
  std::int32_t MAXGAMMA = 0;            // room in the arrays

  // Reading, parameter p = 1..count().
  std::int32_t count() const { return NGAMMA; }
  std::int32_t capacity() const { return MAXGAMMA; }
  double value(std::int32_t p) const { return GAMMAS[p - 1]; }
  // The previous iteration's value, 0 for a parameter that has none yet.
  double previous(std::int32_t p) const {
    return p <= static_cast<std::int32_t>(PRVGAMMAS.size()) ? PRVGAMMAS[p - 1] : 0.0;
  }
  std::int32_t type(std::int32_t p) const { return GAMMATYPE[p - 1]; }
  std::int32_t constraint(std::int32_t p) const { return GAMMASTR[p - 1]; }
  // The values, types and previous values as arrays, parameter p at [p - 1].
  const double* values() const { return GAMMAS.data(); }
  const std::int32_t* types() const { return GAMMATYPE.data(); }
  const double* previousValues() const { return PRVGAMMAS.data(); }

  // Creating the set (the model set-up): the same entries, writable.
  double& value(std::int32_t p) { return GAMMAS[p - 1]; }
  std::int32_t& type(std::int32_t p) { return GAMMATYPE[p - 1]; }
  std::int32_t& constraint(std::int32_t p) { return GAMMASTR[p - 1]; }
  void setCount(std::int32_t n) { NGAMMA = n; }

  // Grows the arrays to `newSize` entries (never shrinks), the new entries free variances.
  // False, with the set as it was, when the memory could not be had.
  bool grow(std::int32_t newSize);
  // Empties the set for a new model.
  void clear();
};

}  // namespace korvane::model
