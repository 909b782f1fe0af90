// Probability of the F distribution and the special functions behind it: incomplete gamma
// ratios, the logarithm of the beta density, log-gamma and gamma, and a dot product in
// doubled precision. None of these routines writes a message or stops: invalid arguments
// and failures to converge end in defined values.
#pragma once

#include <cstdint>
#include <span>

namespace korvane::report {

// Lower-tail probability P(F <= f) of the F distribution with real degrees of freedom df1
// and df2. Returns 1.0 when f, df1 or df2 is not positive.
double FPROB(double f, double df1, double df2);

// Upper-tail probability P(F > f), formed without the cancellation of 1 - FPROB, so that a
// small P value keeps its relative accuracy. Returns 0.0 when f, df1 or df2 is not positive.
double FPROBUPPER(double f, double df1, double df2);

// Regularised incomplete gamma ratios P(a, x) = gamma(a, x) / Gamma(a) and Q = 1 - P, to
// the relative tolerance `tol` (raised to 2^-53 when outside (2^-53, 1]). P = Q = 0 for
// a <= 0 or x < 0 and after 600 terms of a series without convergence. `status` is 1.
void INCGAMMA(double a, double x, double tol, double& P, double& Q, std::int32_t& status);

// P(a, x) (lower = true) or Q(a, x) (lower = false) by Temme's uniform asymptotic expansion,
// meant for large a with x near a. `logTiny` is the logarithm of the smallest positive normal
// number: an exponential factor below it is taken as 0.
double INCGAMASYM(double a, double x, bool lower, double tol, double logTiny);

// result = ln[x^(p-1) (1-x)^(q-1) / B(p, q)] for p > 10 and q > 10, formed without the
// cancellation of the plain logarithms.
void LOGBETADENSITY(double x, double p, double q, double& result);

// ln Gamma(x); flag 0 when valid, 1 when x is not positive (result 0) or above 2.05e36
// (result 1.69e38).
double LOGGAMMA(double x, std::int32_t& flag);

// Gamma(x). On an argument out of range (|x| > 34, a pole, or |x| < 5.9e-39) flag is set to 1
// and a large or zero value returned; otherwise flag is left as it was.
double GAMMAFN(double x, std::int32_t& flag);

// c + sum over i < n of a[i*strideA] * b[i*strideB], returned as a high part `sum` and a low
// part `low`. With `extended` the products and sums are carried exactly in two doubles
// (Dekker's splitting and Knuth's two-sum), starting from c + cLow; otherwise in ordinary
// arithmetic (low = 0). status 0 on success; 1 when n is negative, a stride is not positive or
// the strided reach exceeds a vector, in which case sum = c and low = cLow.
void DOTDD(std::span<const double> a, std::span<const double> b, std::int64_t n,
           std::int64_t strideA, std::int64_t strideB, double c, double cLow, double& sum,
           double& low, bool extended, std::int32_t& status);

}  // namespace korvane::report
