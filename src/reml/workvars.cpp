// Residuals, working variables of G-structure and residual-structure parameters, their cross
// products with the design and the inverse residual matrix, and the absorption of those
// cross products through the factored equations into the average-information matrix.
//
// The working variables of a record are kept as one dense row of n + 1 values (key 0 the
// response, key q parameter q), and the cross-product rows as one dense row of n + 1 values
// per equation: with the few parameters of a fit this is both smaller and faster than linked
// nodes, and every key a row can receive is in place from the start.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "reml/kronwv.h"
#include "reml/reml.h"
#include "reml/usresid.h"

namespace korvane::reml {

using jobcontrol::QUEUEMESSAGE;
using model::kClassDiagonal;
using model::kClassIdentity;
using model::StrucWord;
using model::TermWord;

namespace {

// A view into the design store's arrays, owning nothing: it is usable only while those arrays keep
// their storage. Columns are one-based equation numbers, and termProduct relies on them ascending
// within a row.
struct Row {
  const std::int32_t* col;
  const double* val;
  std::int64_t count;  // entries after the response
};

// Design row r's model entries (after its response entry).
Row modelEntries(const model::DESIGNSTORE& d, std::int64_t r) {
  // DESIGNPTR holds one-based positions, so b, read as a zero-based index, already points one past
  // the response. With pointers 1 and 5 the response is at index 0 and the three model entries are
  // at 1 to 3.
  const std::int64_t b = d.DESIGNPTR[r - 1], e = d.DESIGNPTR[r];
  return Row{d.DESIGNCOL.data() + b, d.DESIGNVAL.data() + b, e - b - 1};
}

// Sum of x * v(e - u) over the entries of row r in the equations u+1 .. u+size.
double termProduct(const Row& row, std::int32_t u, std::int32_t size, const double* v) {
  double s = 0.0;
  for (std::int64_t k = 0; k < row.count; ++k) {
    const std::int32_t e = row.col[k];
    if (e <= u) continue;
    // Stopping here is correct only because the columns ascend; an unsorted row would silently
    // lose entries of the term.
    if (e > u + size) break;
    s += row.val[k] * v[e - u - 1];
  }
  return s;
}

// y = M x for the matrix whose rows the descriptor serves (order n), rows 1..n.
void rowProduct(Job& job, const double* V, const model::ROWDESC& desc, std::int32_t sel,
                std::int32_t n, const double* x, double* y, std::vector<double>& rv,
                std::vector<std::int32_t>& rc) {
  // rv and rc are scratch buffers handed in by the caller so that repeated products reuse their
  // storage. y must not overlap x, because later rows still read x after earlier results are
  // stored.
  rv.resize(n);
  rc.resize(n);
  for (std::int32_t i = 1; i <= n; ++i) {
    std::int32_t cnt = 0;
    varstruct::E61GetARow(job, V, i, n, rv.data(), rc.data(), cnt, desc, sel);
    double s = 0.0;
    for (std::int32_t k = 0; k < cnt; ++k) s += rv[k] * x[rc[k] - 1];
    y[i - 1] = s;
  }
}

// Derivative selector of the p-th of a component's np parameters.
std::int32_t selector(const model::STRUCREC& rec, std::int32_t p) {
  // The selectors of a component run upwards and end at 0, or at the variant when that is 2 or
  // more. With np = 3 and variant 0, parameters 1, 2, 3 give -2, -1, 0; with variant 2 they give
  // 0, 1, 2.
  const std::int32_t np = rec.word(StrucWord::kNParameters), variant = rec.word(StrucWord::kVariant);
  return p - np + (variant >= 2 ? variant : 0);
}

// Working variables of the parameters of one single-component G structure.
void componentWV(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv,
                 const model::STRUCREC& rec, std::int32_t u, std::int32_t size) {
  const auto& G = job.fit.params.GAMMAS;
  const std::int32_t np = rec.word(StrucWord::kNParameters), p1 = rec.word(StrucWord::kFirstParameter),
                     cls = rec.word(StrucWord::kClass);
  const std::int64_t nrec = job.model.NDESIGNROWS;
  const double* uhat = fit.SOLN.data() + u;
  if (np == 0) return;
  // Here the structure is just a variance g times the identity: the derivative is the identity and
  // the inverse is 1/g, which leaves Zu/g. A g of 0 has no inverse, and the parameter's working
  // variable is left as it was.
  if (cls <= 0) {
    const double g = G[p1 - 1];
    if (g == 0.0) return;
    for (std::int64_t r = 1; r <= nrec; ++r) {
      const double s = termProduct(modelEntries(design, r), u, size, uhat);
      if (s != 0.0) wv.at(r, p1) += s / g;
    }
    return;
  }
  const std::int32_t n = rec.word(StrucWord::kDimension);
  const double* V = fit.STRUCSTORE.data();
  std::vector<double> delta(n), g(n), rv;
  std::vector<std::int32_t> rc;
  // delta = M^-1 u does not depend on the parameter, so it is formed once and serves all the
  // derivatives below.
  rowProduct(job, V, rec.B, 0, n, uhat, delta.data(), rv, rc);
  for (std::int32_t p = 1; p <= np; ++p) {
    const std::int32_t P = p1 + p - 1;
    // g = (dM/dp) delta, one value per level of the term; the record loop then picks the levels
    // through the design row.
    rowProduct(job, DERIVVALUES(job, fit, rec), fit.gi.PARDERIVDESC[P].A, selector(rec, p), n,
               delta.data(), g.data(), rv, rc);
    if (cls == model::kClassMRM)
      MRMEFFECTS(job, " Predicted effects for MRM main effect parameter ", p, n, 1,
                 [&](std::int32_t level, std::int32_t) { return G[P - 1] * g[level - 1]; });
    for (std::int64_t r = 1; r <= nrec; ++r) {
      const double s = termProduct(modelEntries(design, r), u, size, g.data());
      if (s != 0.0) wv.at(r, P) += s;
    }
  }
}

// True when the scale is the only residual variance: no residual term, or a single one whose link
// does not refer to a structure (links from 10000 up do). A variance parameter linked to such a
// lone term is not used, which agrees with FORMWVR giving it no working variable.
bool singleScale(const Job& job) {
  const auto& t = job.model.RESIDTERMS;
  return t.empty() ||
         (t.size() == 1 && t[0].word(TermWord::kLink) >= -9999 && t[0].word(TermWord::kLink) <= 9999);
}

}  // namespace

// Residual = response minus the sum of design value times solution over the row's model entries.
void CALCRESID(double* resid, const model::DESIGNSTORE& design, const double* soln) {
  for (std::int64_t r = 1; r <= design.ROWS(); ++r) {
    const std::int64_t b = design.DESIGNPTR[r - 1] - 1;
    double e = design.DESIGNVAL[b];
    // A missing response keeps the missing code as its residual, so later steps can still
    // recognise the record.
    if (e != MISSINGVALUE8) {
      const Row row = modelEntries(design, r);
      for (std::int64_t k = 0; k < row.count; ++k) e -= row.val[k] * soln[row.col[k] - 1];
    }
    resid[r - 1] = e;
  }
}

// Starts the working variables afresh: it sizes and clears the block, puts the response in key 0
// and adds the G-structure parameters. FORMWVR only adds to the block, so it has to run after
// this; the other order would wipe its results.
void FORMWVG(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv) {
  auto& m = job.model;
  const std::int32_t n = job.fit.params.NGAMMA;
  wv.n = n;
  wv.V.assign(static_cast<std::size_t>(m.NDESIGNROWS) * (n + 1), 0.0);
  for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r)
    wv.at(r, 0) = design.DESIGNVAL[design.DESIGNPTR[r - 1] - 1];
  MRMREWIND(job);
  // u is the number of equations before the current term. It starts at 1 because equation 1
  // belongs to no model term, so the first term's equations begin at 2.
  std::int32_t u = 1;
  for (const model::TERMREC& term : m.MODELTERMS) {
    // The link says how the term's variance is given: 1 to n is a plain variance parameter, and
    // from 10000 up it is 10000 times the number of components plus the one-based index of the
    // first in STRUC. For example, 20005 means two components, starting at STRUC[4].
    const std::int32_t size = term.word(TermWord::kSize), w = term.word(TermWord::kLink);
    if (w >= 1 && w <= n) {
      const double g = job.fit.params.GAMMAS[w - 1];
      if (g != 0.0)
        for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r) {
          const double s = termProduct(modelEntries(design, r), u, size, fit.SOLN.data() + u);
          if (s != 0.0) wv.at(r, w) += s / g;
        }
    } else if (w > n && w < 10000) {
      QUEUEMESSAGE(job, "E67_200 Function structures not yet available", jobcontrol::kAbort);
    } else if (w >= 10000) {
      if (w / 10000 == 1)
        componentWV(job, fit, design, wv, m.STRUC[w % 10000 - 1], u, size);
      else
        KRONWV(job, fit, design, wv, w % 10000, w / 10000, u, size);
    }
    // Terms with a link below -2 take up no equations; advancing u for them would shift the later
    // terms onto the wrong solutions.
    if (w >= -2) u += size;
  }
}

// Adds (dR/dp) R^-1 e for the residual parameters, section by section. It reads fit.RESID, so the
// residuals must belong to the current solutions when it is called.
void FORMWVR(Job& job, FITSTATE& fit, WVBLOCK& wv) {
  auto& m = job.model;
  const double* e = fit.RESID.data();
  const double* V = fit.STRUCSTORE.data();
  const std::int32_t nsect = static_cast<std::int32_t>(m.RESIDTERMS.size());
  std::int64_t off = 0;
  const bool weighted = fit.glm.GLMWEIGHTS != nullptr;
  std::vector<double> x, z, rv, ew;
  std::vector<std::int32_t> rc;
  for (const model::TERMREC& term : m.RESIDTERMS) {
    const std::int64_t nt = term.word(TermWord::kSize);
    // Same coding as for model terms: 20003 gives k = 2 components from s = 3. A small negative
    // link gives k = 0 and s below 1, and then matches no plain variance.
    const std::int32_t L = term.word(TermWord::kLink), k = L / 10000, s = L % 10000;
    // With just one section the plain variance is carried by the scale, so a working variable
    // arises only from two sections up.
    if (k == 0 && nsect >= 2 && s >= 1) {
      const double g = job.fit.params.GAMMAS[s - 1];
      if (g != 0.0)
        for (std::int64_t q = off + 1; q <= off + nt; ++q) wv.at(q, s) += e[q - 1] / g;
    } else if (USRESIDSECTION(job, term)) {
      USRESIDWV(job, fit, wv, term, off);
    } else if (k == 2 && m.STRUC[s - 1].word(StrucWord::kClass) == kClassIdentity &&
               m.STRUC[s].word(StrucWord::kClass) == kClassDiagonal) {
      // Shortcut for identity by diagonal: the derivative picks out one trait and the inverse
      // divides by its variance, leaving e/g in that trait's records and 0 elsewhere. Traits run
      // fastest within units: with 3 traits, trait 1 of unit 2 is record off + 4.
      const model::STRUCREC& tr = m.STRUC[s];
      const std::int64_t units = m.STRUC[s - 1].word(StrucWord::kDimension), per = nt / units;
      for (std::int64_t i = 1; i <= units; ++i)
        for (std::int64_t j = 1; j <= per; ++j) {
          const std::int32_t P = tr.word(StrucWord::kFirstParameter) + static_cast<std::int32_t>(j) - 1;
          const std::int64_t q = off + (i - 1) * per + j;
          if (job.fit.params.GAMMAS[P - 1] != 0.0 && e[q - 1] != MISSINGVALUE8) wv.at(q, P) += e[q - 1] / job.fit.params.GAMMAS[P - 1];
        }
    } else if (k >= 1) {
      // (I_a x M_c^-1 x I_b) e, then the derivative of M_c applied in the same way. With
      // weights R = W^-1/2 R0 W^-1/2: the product is taken of W^1/2 e and divided by √w.
      const double* es = e + off;
      // The weighted residuals go into a copy, since fit.RESID has to keep the plain ones.
      if (weighted) {
        ew.resize(nt);
        for (std::int64_t l = 1; l <= nt; ++l) ew[l - 1] = ROOTWEIGHT(fit.glm, off + l) * e[off + l - 1];
        es = ew.data();
      }
      std::int64_t outer = 1;
      // In (dR/dp) R^-1 the components other than c meet their own inverses and cancel to
      // identities. So only M_c^-1 and the derivative of M_c are applied, whatever the other
      // structures are.
      for (std::int32_t c = 0; c < k; ++c) {
        const model::STRUCREC& rec = m.STRUC[s + c - 1];
        // outer and inner are the products of the dimensions before and after component c. For
        // dimensions 2, 3, 4 and nt = 24, the middle component has outer = 2, d = 3, inner = 4.
        const std::int64_t d = rec.word(StrucWord::kDimension), inner = nt / (outer * d);
        if (rec.word(StrucWord::kNParameters) > 0) {
          auto apply = [&](const model::ROWDESC& desc, std::int32_t sel, const double* in,
                           std::vector<double>& out) {
            // Level i of the component in outer block o starts at (o * d + i - 1) * inner; with
            // outer 2, d 3, inner 4, block 1 and level 2 that is 16. out is cleared first, so it
            // must not be the vector that in points to.
            out.assign(nt, 0.0);
            rv.resize(d);
            rc.resize(d);
            for (std::int32_t i = 1; i <= d; ++i) {
              std::int32_t cnt = 0;
              varstruct::E61GetARow(job, V, i, static_cast<std::int32_t>(d), rv.data(), rc.data(),
                                    cnt, desc, sel);
              for (std::int32_t kk = 0; kk < cnt; ++kk)
                for (std::int64_t o = 0; o < outer; ++o)
                  for (std::int64_t t = 0; t < inner; ++t)
                    out[(o * d + i - 1) * inner + t] += rv[kk] * in[(o * d + rc[kk] - 1) * inner + t];
            }
          };
          // x = M_c^-1 e is shared by the component's parameters; each derivative is applied to x
          // and written to z, leaving x intact.
          apply(rec.B, 0, es, x);
          for (std::int32_t p = 1; p <= rec.word(StrucWord::kNParameters); ++p) {
            const std::int32_t P = rec.word(StrucWord::kFirstParameter) + p - 1;
            apply(fit.gi.PARDERIVDESC[P].A, selector(rec, p), x.data(), z);
            for (std::int64_t l = 1; l <= nt; ++l) {
              if (z[l - 1] == 0.0) continue;
              const double rw = weighted ? ROOTWEIGHT(fit.glm, off + l) : 1.0;
              // A record whose root weight is 0 cannot be divided back and gets no contribution.
              if (rw != 0.0) wv.at(off + l, P) += z[l - 1] / rw;
            }
          }
        }
        // Done also for components without parameters, because their dimension still shifts the
        // strides of those that follow.
        outer *= d;
      }
    }
    off += nt;
  }
}

// Writes key and value pairs per record. If the channel cannot be opened it returns without
// writing anything. Key 0 is written even when the response is 0, so a record always begins with
// key 0 and a continuation line with a higher key.
void WRITEKWV(Job& job, WVBLOCK& wv, std::int64_t nrecords) {
  const std::string path = job.files.OUTSTEM + ".kwv";
  if (!jobcontrol::OPENCHANNEL(job, kKwv, path, false)) return;
  std::ostream& o = jobcontrol::CHANNEL(job, kKwv);
  for (std::int64_t r = 1; r <= nrecords; ++r) {
    int pairs = 0;
    for (std::int32_t h = 0; h <= wv.n; ++h) {
      const double v = wv.at(r, h);
      if (h > 0 && v == 0.0) continue;  // an absent key is a working variable of 0
      // The break comes before the eighth pair, not after the seventh, so a record with exactly
      // seven pairs leaves no blank line.
      if (pairs > 0 && pairs % 7 == 0) o << '\n';
      o << jobcontrol::fmtI(h, 3) << jobcontrol::fmtF(v, 10, 3);
      ++pairs;
    }
    o << '\n';
  }
  jobcontrol::CLOSECHANNEL(job, kKwv);
}

// With Q the working variables (response included) and X the design, this sets fit.AIM to Q'R^-1Q
// and cprows to X'R^-1Q. For each record d receives its row of R^-1Q, possibly up to a factor,
// which is passed as omega to aiStep and rowStep. cprows must have room for NEXTEQN rows of n + 1
// values; old contents of both are discarded.
void FORMWVCP(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design, WVBLOCK& wv,
              double* cprows) {
  auto& m = job.model;
  const std::int32_t n = job.fit.params.NGAMMA, w = n + 1;
  std::fill(cprows, cprows + static_cast<std::int64_t>(fit.eq.NEXTEQN) * w, 0.0);
  double* AI = fit.AIM.data();
  std::fill(fit.AIM.begin(), fit.AIM.end(), 0.0);
  std::vector<double> d(w);
  auto aiStep = [&](std::int64_t r, double omega) {
    for (std::int32_t h = 0; h <= n; ++h) {
      const double v = wv.at(r, h);
      if (v == 0.0) continue;
      // AIM is the lower triangle packed by rows, so row h starts at h(h + 1)/2: row 2 holds its
      // three values at indices 3, 4 and 5.
      double* row = AI + static_cast<std::int64_t>(h + 1) * h / 2;
      for (std::int32_t g = 0; g <= h; ++g) row[g] += omega * v * d[g];
    }
  };
  auto rowStep = [&](std::int64_t r, double omega) {
    const Row row = modelEntries(design, r);
    for (std::int64_t k = 0; k < row.count; ++k) {
      const double a = row.val[k];
      // Columns beyond NEXTEQN have no row in cprows; adding them would write past its end.
      if (a == 0.0 || row.col[k] > fit.eq.NEXTEQN) continue;
      double* cp = cprows + static_cast<std::int64_t>(row.col[k] - 1) * w;
      for (std::int32_t h = 0; h <= n; ++h) cp[h] += omega * a * d[h];
    }
  };
  // For a diagonal R the record's row of R^-1Q is its own row of Q times omega. With S = 2, no
  // weights and a value 3 at key 1, the diagonal element of key 1 grows by 3 * 3 / 2 = 4.5.
  auto plain = [&](std::int64_t r, double omega) {
    for (std::int32_t h = 0; h <= n; ++h) d[h] = wv.at(r, h);
    aiStep(r, omega);
    rowStep(r, omega);
  };
  const double S = fit.SCALEVALUE;
  const double* weights = fit.glm.GLMWEIGHTS;
  // Record weight w_r (1 without weights); a record of weight 0 or missing adds nothing.
  auto weight = [&](std::int64_t r) { return weights != nullptr ? weights[r - 1] : 1.0; };
  auto skipped = [&](std::int64_t r) {
    return weights != nullptr && (weights[r - 1] == 0.0 || weights[r - 1] == MISSINGVALUE8);
  };
  // A trait missing in a unit (its response the missing code) is not in R: its row adds
  // nothing and enters no other row's product.
  auto missingResponse = [&](std::int64_t r) {
    return design.DESIGNVAL[design.DESIGNPTR[r - 1] - 1] == MISSINGVALUE8;
  };
  if (singleScale(job)) {
    for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r)
      if (!skipped(r)) plain(r, weight(r) / S);
    return;
  }
  std::int64_t off = 0;
  std::vector<double> vals, wvals;
  std::vector<std::int32_t> cols, wcols;
  for (const model::TERMREC& term : m.RESIDTERMS) {
    const std::int64_t nt = term.word(TermWord::kSize);
    const std::int32_t L = term.word(TermWord::kLink), k = L / 10000, s = L % 10000;
    if (k == 0 && s >= 1) {
      if (job.fit.params.GAMMAS[s - 1] != 0.0)
        for (std::int64_t r = off + 1; r <= off + nt; ++r)
          if (!skipped(r)) plain(r, weight(r) / (S * job.fit.params.GAMMAS[s - 1]));
    } else if (USRESIDSECTION(job, term)) {
      // The trait matrix carries the whole residual variance: no scale factor.
      USRESIDROWS(job, fit, wv, term, off, d, [&](std::int64_t r) {
        aiStep(r, 1.0);
        rowStep(r, 1.0);
      });
    } else if (k >= 1) {
      std::int64_t width = 1;
      // The product of the dimensions is the longest row the direct product can have, so the
      // buffers hold any row KRONROW returns.
      for (std::int32_t c = 0; c < k; ++c) width *= m.STRUC[s + c - 1].word(StrucWord::kDimension);
      vals.resize(width);
      cols.resize(width);
      wvals.resize(width);
      wcols.resize(width);
      // R^-1 = W^1/2 R0^-1 W^1/2 / S: row i's entries take √w_i √w_j.
      for (std::int64_t i = 1; i <= nt; ++i) {
        if (skipped(off + i) || missingResponse(off + i)) continue;
        std::int32_t cnt = 0;
        varstruct::KRONROW(job, static_cast<std::int32_t>(i), fit.STRUCSTORE.data(),
                           &m.STRUC[s - 1], k, vals.data(), cols.data(), cnt, wvals.data(),
                           wcols.data());
        // d is a sum over the correlated records here, so it has to start from 0 for each record.
        std::fill(d.begin(), d.end(), 0.0);
        const double wi = ROOTWEIGHT(fit.glm, off + i);
        for (std::int32_t j = 0; j < cnt; ++j) {
          if (missingResponse(off + cols[j])) continue;
          const double c = vals[j] * wi * ROOTWEIGHT(fit.glm, off + cols[j]);
          for (std::int32_t g = 0; g <= n; ++g) d[g] += c * wv.at(off + cols[j], g);
        }
        // d was built without the scale, which enters once at this point for both products.
        aiStep(off + i, 1.0 / S);
        rowStep(off + i, 1.0 / S);
      }
    }
    off += nt;
  }
}

// Fills omega with the diagonal of R^-1, using the same weight, scale and section variance as
// FORMWVCP. It returns false when a section has a structure or no variance parameter; omega then
// holds values only for the sections before it.
bool DIAGONALRWEIGHTS(Job& job, FITSTATE& fit, const model::DESIGNSTORE& design,
                      std::vector<double>& omega) {
  auto& m = job.model;
  const double S = fit.SCALEVALUE;
  const double* weights = fit.glm.GLMWEIGHTS;
  omega.assign(m.NDESIGNROWS, 0.0);
  auto weight = [&](std::int64_t r) {
    if (weights == nullptr) return 1.0;
    const double w = weights[r - 1];
    // A missing weight counts as 0, which takes the record out just as skipped does in FORMWVCP.
    return w == MISSINGVALUE8 ? 0.0 : w;
  };
  if (singleScale(job)) {
    for (std::int64_t r = 1; r <= m.NDESIGNROWS; ++r) omega[r - 1] = weight(r) / S;
    return true;
  }
  std::int64_t off = 0;
  for (const model::TERMREC& term : m.RESIDTERMS) {
    const std::int64_t nt = term.word(TermWord::kSize);
    const std::int32_t L = term.word(TermWord::kLink), k = L / 10000, s = L % 10000;
    if (k != 0 || s < 1) {
      QUEUEMESSAGE(job, "Zero specific variances need a residual variance without correlations.",
                   jobcontrol::kAbort);
      return false;
    }
    // With weight 2, scale 4 and section variance 0.5 the result is 2 / (4 * 0.5) = 1. Records
    // with a missing response, or in a section of variance 0, keep the 0 set at the start.
    const double g = job.fit.params.GAMMAS[s - 1];
    for (std::int64_t r = off + 1; r <= off + nt && r <= m.NDESIGNROWS; ++r)
      if (g != 0.0 && design.DESIGNVAL[design.DESIGNPTR[r - 1] - 1] != MISSINGVALUE8)
        omega[r - 1] = weight(r) / (S * g);
    off += nt;
  }
  return true;
}

// Eliminates the equations from the cross products, turning the Q'R^-1Q in AIM into Q'R^-1Q -
// Q'R^-1X C^-1 X'R^-1Q, where C is the factored coefficient matrix. FORMWVCP must have filled both
// arrays, and the factor and DINV must be in place. cprows is overwritten on the way, so it cannot
// be absorbed a second time.
void AIABSORB(Job& job, FITSTATE& fit, double* cprows) {
  const std::int32_t n = job.fit.params.NGAMMA, w = n + 1;
  solver::EQUATIONS& eq = fit.eq;
  solver::EQPERMVIEW perm = fit.perm();
  double* AI = fit.AIM.data();
  auto row = [&](std::int32_t e) { return cprows + static_cast<std::int64_t>(e - 1) * w; };
  // Subtracts r'r times the inverse pivot from the packed lower triangle: a value 3 at key h with
  // inverse pivot 0.5 lowers that diagonal element by 4.5.
  auto absorbAI = [&](const double* r, double dinv) {
    for (std::int32_t h = 0; h <= n; ++h) {
      if (r[h] == 0.0) continue;
      double* a = AI + static_cast<std::int64_t>(h + 1) * h / 2;
      const double f = r[h] * dinv;
      for (std::int32_t g = 0; g <= h; ++g) a[g] -= f * r[g];
    }
  };
  auto axpy = [&](double* y, double f, const double* x) {
    for (std::int32_t h = 0; h <= n; ++h) y[h] += f * x[h];
  };
  const double* DINV = fit.DINV.data();
  // Pivots run from last to first. A row is final when its turn comes, because the pivots after it
  // have already made their changes; the sparse part therefore has to finish before the dense one,
  // whose rows it also updates.
  for (std::int32_t p = eq.NEXTEQN2; p > eq.NDENSE; --p) {
    const double dinv = DINV[p - 1];
    if (dinv == 0.0) continue;
    const double* rp = row(perm.EQN(p));
    for (std::int64_t node = fit.rows.CROWPTR[p - 1] + 1; node <= fit.rows.CROWPTR[p]; ++node) {
      const std::int32_t c = eq.pool.COL(node);
      // Only earlier equations with a nonzero inverse pivot are updated; position 1 is not
      // eliminated. Columns here are positions in the elimination order, hence the mapping through
      // perm.EQN to find the row in cprows.
      if (c <= 1 || c >= p || DINV[c - 1] == 0.0) continue;
      // The stored factor entry is not yet divided by the pivot, so dinv is applied here: entry 4
      // with inverse pivot 0.5 subtracts twice row p.
      axpy(row(perm.EQN(c)), -dinv * eq.pool.A(node), rp);
    }
    absorbAI(rp, dinv);
  }
  // The dense block follows the same scheme, but its positions serve directly as equation numbers,
  // without the permutation. It stops at 2, so equation 1 is never absorbed.
  for (std::int32_t h = eq.NDENSE; h >= 2; --h) {
    const double dinv = DINV[h - 1];
    if (dinv == 0.0) continue;
    const double* rh = row(h);
    for (std::int32_t j = 2; j < h; ++j) {
      const double l = eq.D(h, j);
      if (l != 0.0 && DINV[j - 1] != 0.0) axpy(row(j), -dinv * l, rh);
    }
    absorbAI(rh, dinv);
  }
}

}  // namespace korvane::reml
