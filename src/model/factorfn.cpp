#include "model/factorfn.h"

#include <algorithm>
#include <numeric>

#include "jobcontrol/constants.h"

namespace korvane::model {

FactorClasses FACTORCLASSES(const std::vector<double>& v, const std::vector<double>* w) {
  const std::size_t n = v.size();
  FactorClasses fc;
  fc.recordClass.assign(n, 0);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  if (w) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*w)[a] != (*w)[b] ? (*w)[a] < (*w)[b] : v[a] < v[b];
    });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  }
  for (const std::size_t r : order) {
    const double x = v[r];
    const double y = w ? (*w)[r] : 0.0;
    if (x == MISSINGVALUE8 || (w && y == MISSINGVALUE8)) continue;
    bool opens;
    if (fc.count == 0) {
      opens = true;
    } else if (w) {
      opens = x != fc.values[2 * fc.count - 2] || y != fc.values[2 * fc.count - 1];
    } else {
      opens = x > fc.values[fc.count - 1];
    }
    if (opens) {
      ++fc.count;
      fc.values.push_back(x);
      if (w) fc.values.push_back(y);
    }
    fc.recordClass[r] = fc.count;
  }
  return fc;
}

std::string FACSECONDNAME(std::string_view name, bool& hasSecond) {
  hasSecond = false;
  const std::size_t close = name.find(')');
  std::size_t sep = name.find(',');
  if (sep == std::string_view::npos) sep = name.find(' ');
  if (close == std::string_view::npos || sep == std::string_view::npos || sep < 5 || sep >= close)
    return {};
  hasSecond = true;
  std::size_t p = sep;
  while (p < close && static_cast<unsigned char>(name[p]) < 'A') ++p;
  std::string second(name.substr(p, close - p));
  while (!second.empty() && second.back() == ' ') second.pop_back();
  return second;
}

}  // namespace korvane::model
