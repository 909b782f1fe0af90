// Factor-function terms fac(v) and fac(v,w): a covariate (or a pair of covariates) turned
// into a factor with one class per distinct non-missing value (pair) found in the data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {
struct Job;
}

namespace korvane::model {

// The classes of a factor function: the value (or the pair, v then w) of each class in
// class order, and per data record its class (0 when a value is missing).
struct FactorClasses {
  std::vector<double> values;  // c values, or 2c for pairs (v1, w1, v2, w2, ...)
  std::vector<std::int32_t> recordClass;
  std::int32_t count = 0;
};

// fac(v): classes in ascending order of v. With w (same length as v): classes ordered by w,
// ties by v. Values are compared exactly; MISSINGVALUE8 in either value gives class 0.
FactorClasses FACTORCLASSES(const std::vector<double>& v, const std::vector<double>* w);

// The second variable's name of a fac(v,w) term name: the text from the first letter after
// the first comma (or blank) up to the closing ")"; empty when the term has no second
// argument or the argument holds no name.
std::string FACSECONDNAME(std::string_view name, bool& hasSecond);

// Forms the fac( term e after the data are read: its classes, class values and record map.
void FORMFACFN(Job& job, std::int32_t e);

}  // namespace korvane::model
