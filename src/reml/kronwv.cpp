// Direct-product G structures: only the component's own inverse and derivative enter, since
// (dG/dθ) G^-1 = I_a x (dM_c/dθ M_c^-1) x I_b for a parameter θ of component M_c.
#include "reml/kronwv.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "kernels/kernels.h"

namespace korvane::reml {

using jobcontrol::QUEUEMESSAGE;
using model::kClassDiagonal;
using model::kClassIdentity;
using model::kClassMRM;
using model::kClassUnstructured;
using model::StrucWord;

std::vector<double> COMPONENTMATRIX(Job& job, const double* V, const model::ROWDESC& desc,
                                    std::int32_t sel, std::int32_t d) {
  std::vector<double> M(static_cast<std::size_t>(d) * d, 0.0), rv(d);
  std::vector<std::int32_t> rc(d);
  for (std::int32_t i = 1; i <= d; ++i) {
    std::int32_t cnt = 0;
    varstruct::E61GetARow(job, V, i, d, rv.data(), rc.data(), cnt, desc, sel);
    for (std::int32_t k = 0; k < cnt; ++k) M[static_cast<std::size_t>(i - 1) * d + rc[k] - 1] = rv[k];
  }
  return M;
}

std::int32_t DERIVSELECTOR(const model::STRUCREC& rec, std::int32_t p) {
  const std::int32_t np = rec.word(StrucWord::kNParameters), variant = rec.word(StrucWord::kVariant);
  return p - np + (variant >= 2 ? variant : 0);
}

namespace {

// out := (I_a x M x I_b) in for a dense d x d M (vectors of length a d b).
void applyAlong(const std::vector<double>& M, std::int32_t d, std::int64_t a, std::int64_t b,
                const double* in, double* out) {
  for (std::int64_t o = 0; o < a; ++o)
    for (std::int32_t i = 0; i < d; ++i) {
      double* y = out + (o * d + i) * b;
      std::fill(y, y + b, 0.0);
      for (std::int32_t j = 0; j < d; ++j) {
        const double m = M[static_cast<std::size_t>(i) * d + j];
        if (m == 0.0) continue;
        const double* x = in + (o * d + j) * b;
        for (std::int64_t t = 0; t < b; ++t) y[t] += m * x[t];
      }
    }
}

// Packed position of element (a, b) of an unstructured matrix, either triangle (0-based).
inline std::int32_t usKey(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(kernels::SYMPACKPOS(a, b) - 1);
}

// Calls f(record, position in the term (0-based), design value) for every design entry in
// the equations u+1 .. u+size. Row r holds its response at index DESIGNPTR[r-1]-1 and its
// model entries up to index DESIGNPTR[r]-2: the next row's response (equation 1) is not one.
template <class F>
void termEntries(const model::DESIGNSTORE& design, std::int32_t u, std::int32_t size, F&& f) {
  for (std::int64_t r = 1; r <= design.ROWS(); ++r) {
    // DESIGNPTR holds 1-based positions: row r's response sits at index DESIGNPTR[r-1]-1
    // and its model entries run to index DESIGNPTR[r]-2.
    const std::int64_t b = design.DESIGNPTR[r - 1], e = design.DESIGNPTR[r] - 1;
    for (std::int64_t k = b; k < e; ++k) {  // entries after the response
      const std::int32_t c = design.DESIGNCOL[k];
      if (c > u && c <= u + size) f(r, c - u - 1, design.DESIGNVAL[k]);
    }
  }
}

}  // namespace

void KRONWV(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv,
            std::int32_t s, std::int32_t k, std::int32_t u, std::int32_t size) {
  auto& m = job.model;
  const model::STRUCREC* rec = &m.STRUC[s - 1];
  auto params = [&](std::int32_t c) {
    return rec[c].word(StrucWord::kNParameters) > 0 && rec[c].word(StrucWord::kClass) != kClassIdentity;
  };
  if (rec[0].word(StrucWord::kClass) == kClassMRM && !params(k - 1) && (k < 3 || !params(1))) {
    QUEUEMESSAGE(job, "Write MRM term as IxMRM rather than MRMxI", jobcontrol::kAbort);
    return;
  }
  const double* V = fit.STRUCSTORE.data();
  const double* uhat = fit.SOLN.data() + u;
  std::vector<double> c(size), dvec(size);
  std::int64_t a = 1;
  for (std::int32_t ci = 0; ci < k; ++ci) {
    const model::STRUCREC& M = rec[ci];
    const std::int32_t d = M.word(StrucWord::kDimension), np = M.word(StrucWord::kNParameters),
                       p1 = M.word(StrucWord::kFirstParameter), cls = M.word(StrucWord::kClass);
    const std::int64_t b = size / (a * d);
    if (np > 0) {
      const auto Minv = COMPONENTMATRIX(job, V, M.B, 0, d);
      auto level = [&](std::int64_t q) { return static_cast<std::int32_t>((q / b) % d); };
      if (cls == kClassDiagonal) {
        termEntries(design, u, size, [&](std::int64_t r, std::int64_t q, double x) {
          const std::int32_t j = level(q);
          const double v = x * uhat[q] * Minv[static_cast<std::size_t>(j) * d + j];
          if (v != 0.0) wv.at(r, p1 + j) += v;
        });
      } else {
        applyAlong(Minv, d, a, b, uhat, c.data());
        if (cls == kClassUnstructured) {
          // (E_ab + E_ba) M^-1 û: a record at level a takes c at every level b' under the
          // key of element (a, b'); a zero covariance keeps its working variable.
          termEntries(design, u, size, [&](std::int64_t r, std::int64_t q, double x) {
            const std::int32_t lev = level(q);
            const std::int64_t base = q - static_cast<std::int64_t>(lev) * b;
            for (std::int32_t j = 0; j < d; ++j)
              wv.at(r, p1 + usKey(lev + 1, j + 1)) += x * c[base + j * b];
          });
        } else {
          for (std::int32_t p = 1; p <= np; ++p) {
            const std::int32_t theta = p1 + p - 1;
            if (job.fit.params.GAMMAS[theta - 1] == 0.0) continue;
            const auto dM =
                COMPONENTMATRIX(job, DERIVVALUES(job, fit, M), fit.gi.PARDERIVDESC[theta].A, DERIVSELECTOR(M, p), d);
            applyAlong(dM, d, a, b, c.data(), dvec.data());
            if (cls == kClassMRM)
              MRMEFFECTS(job, " Predicted effects for MRM interaction parameter ", p, d, static_cast<std::int32_t>(a),
                         [&](std::int32_t level, std::int32_t i) {
                           return job.fit.params.GAMMAS[theta - 1] * dvec[static_cast<std::size_t>(i) * d + level - 1];
                         });
            termEntries(design, u, size, [&](std::int64_t r, std::int64_t q, double x) {
              const double v = x * dvec[q];
              if (v != 0.0) wv.at(r, theta) += v;
            });
          }
        }
      }
    }
    a *= d;
  }
}

void MRMREWIND(Job& job) {
  if (!jobcontrol::CHANNELOPEN(job, kMrm)) return;
  const std::string path = job.channels.names[kMrm];
  if (path.ends_with(".mrm")) jobcontrol::OPENCHANNEL(job, kMrm, path, false);
}

void MRMEFFECTS(Job& job, const char* header, std::int32_t p, std::int32_t levels, std::int32_t count,
                const std::function<double(std::int32_t, std::int32_t)>& value) {
  if (!jobcontrol::CHANNELOPEN(job, kMrm)) return;
  constexpr std::int32_t kPerLine = 10;
  std::ostream& out = jobcontrol::CHANNEL(job, kMrm);
  out << header << p << '\n';
  for (std::int32_t l = 1; l <= levels; ++l) {
    out << jobcontrol::fmtI(l, 5);
    for (std::int32_t i = 0; i < count; ++i) {
      if (i > 0 && i % kPerLine == 0) out << '\n' << std::string(5, ' ');
      out << jobcontrol::fmtF(value(l, i), 12, 4);
    }
    out << '\n';
  }
}

const double* DERIVVALUES(Job& job, FITSTATE& fit, const model::STRUCREC& rec) {
  return rec.word(StrucWord::kClass) == kClassMRM ? job.work.RPTR(1) : fit.STRUCSTORE.data();
}

}  // namespace korvane::reml
