// Fixed-layout numbers for the kernels' listing lines (Fortran-style edit descriptors).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace korvane::kernels::detail {

// Iw: integer right-justified in w columns; w asterisks when it does not fit.
inline std::string fmtI(std::int64_t v, int w) {
  char buf[32];
  const int len = std::snprintf(buf, sizeof buf, "%*lld", w, static_cast<long long>(v));
  return len > w ? std::string(w, '*') : std::string(buf);
}

// Fw.d: fixed point with d decimals right-justified in w columns; asterisks when too wide.
inline std::string fmtF(double v, int w, int d) {
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  return len > w ? std::string(w, '*') : std::string(buf);
}

// ESw.d: scientific form with one digit before the point, e.g. ES8.1 -> " 1.0E-10".
inline std::string fmtES(double v, int w, int d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", d, v);
  std::string s(buf);
  // C prints at least two exponent digits, as Fortran does for exponents below 100.
  return static_cast<int>(s.size()) > w ? std::string(w, '*')
                                        : std::string(w - s.size(), ' ') + s;
}

}  // namespace korvane::kernels::detail
