#include "datainput/transforms.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "datainput/vartable.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"

namespace korvane::datainput {

namespace {

constexpr float kTwoPi = 6.283186f;

std::string_view opName(const TRANSFORM& t) {
  std::string_view s(t.OP.data(), 3);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

bool variableOperand(const TRANSFORM& t) { return t.OP[3] == 'v'; }

bool missing(float x) { return x == MISSINGVALUE; }

// Applies one entry to the record at the given shifts of its target and constant.
void applyOne(Job& job, TRANSFORM& t, float* rec, std::int32_t record, std::int32_t shift, float raise,
              std::int32_t& drop) {
  const std::int32_t target = t.TARGET + shift;
  if (target < 1) return;
  float& b = rec[target - 1];
  const std::string_view op = opName(t);
  float u = t.VALUE + raise;
  if (variableOperand(t)) {
    const std::int32_t w = static_cast<std::int32_t>(t.VALUE);
    u = w == 0 ? static_cast<float>(record) : (w >= 1 ? rec[w - 1] : MISSINGVALUE);
    if (missing(b) || missing(u) || w < 0) b = MISSINGVALUE;
    if (op[0] == 'D' && w == 0)
      jobcontrol::QUEUEMESSAGE(job, "Check !D v  has worked correctly!", jobcontrol::kWarning);
  }
  const bool bMissing = missing(b);
  if (op == "=") {
    b = u;
  } else if (op == "+" || op == "-" || op == "*" || op == "/") {
    if (bMissing) return;
    switch (op[0]) {
      case '+': b = b + u; break;
      case '-': b = b - u; break;
      case '*': b = b * u; break;
      default: b = b / u; break;
    }
  } else if (op == "^") {
    if (bMissing || b <= 0.0f) return;
    if (u == 0.0f) b = std::log(b);
    else if (u == -1.0f) b = 1.0f / b;
    else if (u < 0.0f) b = 1.0f / std::pow(b, -u);
    else b = std::pow(b, u);
  } else if (op == "LN") {
    const std::int32_t from = target + static_cast<std::int32_t>(u);
    if (from >= 1 && rec[from - 1] > 0.0f && !missing(rec[from - 1])) b = std::log(rec[from - 1]);
  } else if (op == "ABS") {
    if (!bMissing) b = std::fabs(b);
  } else if (op == "MIN") {
    if (!bMissing) b = std::min(b, u);
  } else if (op == "MAX") {
    if (!bMissing) b = std::max(b, u);
  } else if (op == "MOD") {
    if (!bMissing) b = std::fmod(b, u);
  } else if (op == "<") { b = b < u ? 1.0f : 0.0f;
  } else if (op == ">") { b = b > u ? 1.0f : 0.0f;
  } else if (op == "<=") { b = b <= u ? 1.0f : 0.0f;
  } else if (op == ">=") { b = b >= u ? 1.0f : 0.0f;
  } else if (op == "<>") { b = b != u ? 1.0f : 0.0f;
  } else if (op == "==") { b = b == u ? 1.0f : 0.0f;
  } else if (op == "NA") {
    if (bMissing) b = u;
  } else if (op == "M") {
    if (b == u) b = MISSINGVALUE;
  } else if (op == "M<") { if (b < u) b = MISSINGVALUE;
  } else if (op == "M>") { if (b > u) b = MISSINGVALUE;
  } else if (op == "M<=") { if (b <= u) b = MISSINGVALUE;
  } else if (op == "M>=") { if (b >= u) b = MISSINGVALUE;
  } else if (op == "D") { if (bMissing || b == u) drop = -1;
  } else if (op == "D<") { if (bMissing || b < u) drop = -1;
  } else if (op == "D>") { if (bMissing || b > u) drop = -1;
  } else if (op == "D<=") { if (bMissing || b <= u) drop = -1;
  } else if (op == "D>=") { if (bMissing || b >= u) drop = -1;
  } else if (op == "SIN" || op == "COS" || op == "TAN") {
    if (bMissing) return;  // a missing value stays missing
    const float angle = b / u * kTwoPi;
    b = op == "SIN" ? std::sin(angle) : (op == "COS" ? std::cos(angle) : std::tan(angle));
  } else if (op == "UNI") {
    b = UNIFORMRANDOM(job);
    if (u != 0.0f) b *= u;
  } else if (op == "NOR") {
    b = RANDNORM(job, 1);
    if (u != 0.0f) b *= u;
  } else if (op == "SEQ") {
    if (b != t.VALUE) {
      t.VALUE = b;
      ++t.WORD;
    }
    b = static_cast<float>(t.WORD);
  } else if (op == "SET") {
    const double count = job.work.R(t.WORD);
    const double k = std::trunc(static_cast<double>(b));
    b = (k >= 1.0 && k <= count) ? static_cast<float>(job.work.R(t.WORD + static_cast<std::int64_t>(k))) : 0.0f;
  } else if (op == "SUB") {
    const std::int64_t count = static_cast<std::int64_t>(job.work.R(t.WORD));
    float position = 0.0f;
    for (std::int64_t k = 1; k <= count; ++k)
      if (std::fabs(job.work.R(t.WORD + k) - b) <= 1e-6) {
        position = static_cast<float>(k);
        break;
      }
    b = position;
  } else {
    std::cout << " Undefined transformation " << (&t - job.data.TRANSFORMLIST.data()) + 1 << ' '
              << std::string_view(t.OP.data(), 4) << ' ' << t.TARGET << ' ' << t.WORD << ' ' << t.VALUE << '\n';
  }
}

// Last column of the field whose data column is t (t itself when there is none).
std::int32_t blockEnd(const Job& job, std::int32_t t) {
  for (std::int32_t e = 1; e <= job.data.NVARS; ++e) {
    const VARREC& v = VAR(job, e);
    if (v.word(3) == t) return t + std::max(v.word(2), 1) - 1;
  }
  return t;
}

}  // namespace

void APPLYTRANSFORMS(Job& job, float* rec, std::int32_t record, std::int32_t& drop) {
  DATASTATE& d = job.data;
  drop = 0;
  const std::int32_t n = d.NTRANSFORMS;
  for (std::int32_t i = 0; i < n; ++i) {
    TRANSFORM& t = d.TRANSFORMLIST[i];
    if (opName(t) != "DO") {
      applyOne(job, t, rec, record, 0, 0.0f, drop);
      continue;
    }
    // A DO block: its entries run once per column of the group, shifted by k columns.
    std::int32_t end = i + 1;
    while (end < n && opName(d.TRANSFORMLIST[end]) != "END") ++end;
    const std::int32_t first = t.TARGET;
    const std::int32_t last = blockEnd(job, first);
    const float step = t.VALUE;
    if (end > i + 1) {
      const std::int32_t lastTarget = d.TRANSFORMLIST[end - 1].TARGET;
      for (std::int32_t k = 0; k <= last - first; ++k) {
        for (std::int32_t j = i + 1; j < end; ++j)
          applyOne(job, d.TRANSFORMLIST[j], rec, record, k, static_cast<float>(k) * step, drop);
        if (lastTarget + k >= last) break;
      }
    }
    i = end;  // continue after the END
  }
}

std::int32_t COUNTASSIGNS(Job& job) {
  DATASTATE& d = job.data;
  std::int32_t fields = d.NFIELDS;
  for (std::int32_t i = d.NTRANSFORMS - 1; i >= 0; --i) {
    const TRANSFORM& t = d.TRANSFORMLIST[i];
    if (opName(t) != "=") continue;
    d.RVECSIZE = std::max(d.RVECSIZE, t.TARGET);
    if (t.TARGET == fields) --fields;
  }
  return fields;
}

void SEEDRANDOM(Job& job, std::int32_t seed1, std::int32_t seed2) {
  RANDOMSTATE& r = job.data.RANDOM;
  r.S1 = std::llabs(static_cast<std::int64_t>(seed1)) % 2147483562 + 1;
  r.S2 = std::llabs(static_cast<std::int64_t>(seed2)) % 2147483398 + 1;
  r.HAVESPARE = false;
}

float UNIFORMRANDOM(Job& job) {
  // Combined multiplicative congruential generator with two seeds; values in (0, 1).
  RANDOMSTATE& r = job.data.RANDOM;
  std::int64_t k = r.S1 / 53668;
  r.S1 = 40014 * (r.S1 - k * 53668) - k * 12211;
  if (r.S1 < 0) r.S1 += 2147483563;
  k = r.S2 / 52774;
  r.S2 = 40692 * (r.S2 - k * 52774) - k * 3791;
  if (r.S2 < 0) r.S2 += 2147483399;
  std::int64_t z = r.S1 - r.S2;
  if (z < 1) z += 2147483562;
  return static_cast<float>(static_cast<double>(z) * 4.656613057391769e-10);
}

float RANDNORM(Job& job, std::int32_t stream) {
  if (stream == 0) return UNIFORMRANDOM(job);
  RANDOMSTATE& r = job.data.RANDOM;
  if (r.HAVESPARE) {
    r.HAVESPARE = false;
    return r.SPARE;
  }
  // Polar method: a point in the unit disc gives two independent deviates.
  double v1 = 0.0, v2 = 0.0, s = 0.0;
  do {
    v1 = 2.0 * UNIFORMRANDOM(job) - 1.0;
    v2 = 2.0 * UNIFORMRANDOM(job) - 1.0;
    s = v1 * v1 + v2 * v2;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  r.SPARE = static_cast<float>(v2 * f);
  r.HAVESPARE = true;
  return static_cast<float>(v1 * f);
}

}  // namespace korvane::datainput
