// The edit descriptors of the text outputs (I, F, E, ES, G, A, X) and free-form lines, with
// asterisks for a number that does not fit its field.
#include "jobcontrol/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace korvane::jobcontrol {

namespace {

std::string stars(int w) { return std::string(static_cast<std::size_t>(std::max(w, 1)), '*'); }

// Right-aligns `body` in w columns, or gives asterisks when it does not fit; w = 0 keeps it.
std::string fitField(std::string body, int w) {
  if (w <= 0) return body;
  if (static_cast<int>(body.size()) > w) return stars(w);
  return std::string(static_cast<std::size_t>(w) - body.size(), ' ') + body;
}

// Drops the optional zero of "0." (also after a sign) when the field would overflow.
std::string fitWithOptionalZero(std::string body, int w) {
  if (w > 0 && static_cast<int>(body.size()) > w) {
    const std::size_t zero = (body[0] == '-') ? 1 : 0;
    if (body.size() > zero + 1 && body[zero] == '0' && body[zero + 1] == '.')
      body.erase(zero, 1);
  }
  return fitField(std::move(body), w);
}

// Exponent part: "E+dd" for |e| <= 99, "+ddd" for |e| <= 999; empty when it cannot be shown.
std::string exponentText(int e) {
  char buf[8];
  const int a = std::abs(e);
  if (a > 999) return {};
  if (a <= 99)
    std::snprintf(buf, sizeof buf, "E%c%02d", e < 0 ? '-' : '+', a);
  else
    std::snprintf(buf, sizeof buf, "%c%03d", e < 0 ? '-' : '+', a);
  return buf;
}

// Decimal digits of |value| rounded to `digits` significant digits and the exponent e10
// with |value| ~ d.ddd x 10^e10 (0 for a zero value).
void significantDigits(double value, int digits, std::string& mantissa, int& e10) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", std::max(digits - 1, 0), std::fabs(value));
  const std::string_view s(buf);
  const auto epos = s.find('e');
  mantissa.clear();
  for (char c : s.substr(0, epos))
    if (c != '.') mantissa.push_back(c);
  e10 = std::atoi(buf + epos + 1);
  if (value == 0.0) e10 = -1;  // 0.000E+00 in the leading-zero form
}

}  // namespace

std::string_view trimRight(std::string_view text) {
  const auto last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

std::string fmtX(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

std::string padText(std::string_view text, int w) {
  std::string s(text.substr(0, static_cast<std::size_t>(std::max(w, 0))));
  s.resize(static_cast<std::size_t>(std::max(w, 0)), ' ');
  return s;
}

std::string fmtA(std::string_view text, int w) {
  if (w <= 0) return std::string(text);
  if (static_cast<int>(text.size()) >= w) return std::string(text.substr(0, w));
  return std::string(static_cast<std::size_t>(w) - text.size(), ' ') + std::string(text);
}

std::string fmtI(std::int64_t value, int w, int m) {
  std::string digits = std::to_string(value < 0 ? -static_cast<std::uint64_t>(value)
                                                 : static_cast<std::uint64_t>(value));
  if (m > 0 && static_cast<int>(digits.size()) < m)
    digits.insert(0, static_cast<std::size_t>(m) - digits.size(), '0');
  return fitField((value < 0 ? "-" : "") + digits, w);
}

std::string fmtF(double value, int w, int d) {
  if (!std::isfinite(value)) return fitField(std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"), w);
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", std::max(d, 0), std::fabs(value));
  std::string body = buf;
  if (d <= 0) body += '.';
  if (std::signbit(value)) body.insert(0, 1, '-');
  return fitWithOptionalZero(std::move(body), w);
}

std::string fmtE(double value, int w, int d) {
  if (!std::isfinite(value)) return fitField(std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"), w);
  std::string mantissa;
  int e10 = 0;
  significantDigits(value, d, mantissa, e10);
  const std::string exponent = exponentText(e10 + 1);
  if (exponent.empty()) return stars(w);
  std::string body = std::signbit(value) ? "-0." : "0.";
  body += mantissa.substr(0, static_cast<std::size_t>(std::max(d, 0)));
  body += exponent;
  return fitWithOptionalZero(std::move(body), w);
}

std::string fmtES(double value, int w, int d) {
  if (!std::isfinite(value)) return fitField(std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"), w);
  std::string mantissa;
  int e10 = 0;
  significantDigits(value, d + 1, mantissa, e10);
  if (value == 0.0) e10 = 0;
  const std::string exponent = exponentText(e10);
  if (exponent.empty()) return stars(w);
  std::string body = std::signbit(value) ? "-" : "";
  body += mantissa[0];
  body += '.';
  body += mantissa.substr(1);
  body += exponent;
  return fitField(std::move(body), w);
}

std::string fmtG(double value, int w, int d) {
  if (!std::isfinite(value)) return fitField(std::isnan(value) ? "NaN" : (value < 0 ? "-Inf" : "Inf"), w);
  constexpr int kTrail = 4;  // blanks standing where the exponent would be
  if (value == 0.0) return fmtF(value, w - kTrail, std::max(d - 1, 0)) + fmtX(kTrail);
  std::string mantissa;
  int e10 = 0;
  significantDigits(value, d, mantissa, e10);
  const int k = e10 + 1;  // 10^(k-1) <= |value rounded| < 10^k
  if (k < 0 || k > d) return fmtE(value, w, d);
  const std::string fixed = fmtF(value, w - kTrail, d - k);
  if (fixed[0] == '*') return stars(w);
  return fixed + fmtX(kTrail);
}

std::string shortestNumber(double value) {
  if (value == std::trunc(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<std::int64_t>(value)) + ".0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string shortestNumber(float value) {
  if (value == std::trunc(value) && std::fabs(value) < 1e7f)
    return std::to_string(static_cast<std::int64_t>(value)) + ".0";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

FreeLine& FreeLine::add(std::string_view text) {
  line_ += ' ';
  line_ += text;
  return *this;
}

FreeLine& FreeLine::add(std::int64_t value) { return add(std::string_view(std::to_string(value))); }
FreeLine& FreeLine::add(double value) { return add(std::string_view(shortestNumber(value))); }
FreeLine& FreeLine::add(float value) { return add(std::string_view(shortestNumber(value))); }

}  // namespace korvane::jobcontrol
