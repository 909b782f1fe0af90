// Genomic relationship matrices of the relationship tests: VanRaden's G = ZZ'/(2 Σ p(1-p))
// from simulated genotypes, with the centred genotypes kept, so that a test can draw genetic
// values with covariance σ² G from marker effects (also when G is singular, m < n).
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "jobcontrol/lapack.h"
#include "tabular.h"

namespace korvane::relmat::testing {

struct Markers {
  Dense G;
  std::vector<double> Z;  // centred genotypes, column-major n x m
  double scale = 0.0;     // 2 Σ p(1-p)
  int m = 0;
};

// Genotypes 0/1/2 of n individuals at m markers with allele frequencies from U(0.1, 0.9).
inline Markers vanRadenMarkers(int n, int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(0.1, 0.9);
  Markers k;
  k.m = m;
  std::vector<double> p(m);
  k.Z.assign(static_cast<std::size_t>(n) * m, 0.0);
  for (int j = 0; j < m; ++j) {
    p[j] = U(rng);
    k.scale += 2.0 * p[j] * (1.0 - p[j]);
    std::binomial_distribution<int> B(2, p[j]);
    for (int i = 0; i < n; ++i) k.Z[static_cast<std::size_t>(j) * n + i] = B(rng) - 2.0 * p[j];
  }
  k.G.n = n;
  k.G.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  const double alpha = 1.0 / k.scale, beta = 0.0;
  dgemm_("N", "T", &n, &n, &m, &alpha, k.Z.data(), &n, k.Z.data(), &n, &beta, k.G.a.data(), &n);
  return k;
}

// VanRaden's G alone (column-major n x n).
inline Dense vanRaden(int n, int m, unsigned seed) { return vanRadenMarkers(n, m, seed).G; }

// Genetic values u = Z b with b ~ N(0, σ²/scale): u ~ N(0, σ² G).
inline std::vector<double> geneticValues(const Markers& k, double sigma2, std::mt19937& rng) {
  std::normal_distribution<double> N(0.0, std::sqrt(sigma2 / k.scale));
  const int n = k.G.n;
  std::vector<double> u(n, 0.0);
  for (int j = 0; j < k.m; ++j) {
    const double b = N(rng);
    for (int i = 0; i < n; ++i) u[i] += k.Z[static_cast<std::size_t>(j) * n + i] * b;
  }
  return u;
}

}  // namespace korvane::relmat::testing
