// Pieces shared by the probability routines of this folder; not part of its public face.
#pragma once

namespace korvane::report::detail {

// 2^-53, the unit roundoff of double precision.
inline constexpr double kEpsilon = 1.1102230246251568e-16;
// ln of the smallest positive normal double (2.2250738585072014e-308).
inline constexpr double kLogTiny = -708.3964185322641;
inline constexpr double kTiny = 2.2250738585072014e-308;
// ln sqrt(2 pi)
inline constexpr double kLogSqrt2Pi = 0.9189385332046728;

// erfc(u), exactly 0 from u = 9.5 up and exactly 2 from u = -6.25 down.
double erfcBounded(double u);

// 1 / Gamma(1 + g) for |g| <= 1 by its Taylor series about 0.
double reciprocalGamma1p(double g);

// (1 / Gamma(1 + a) - 1) / a for |a| <= 1, free of the cancellation near a = 0.
double reciprocalGamma1pMinus1OverA(double a);

// The remainder of Stirling's series, ln Gamma(z) - (z - 1/2) ln z + z - ln sqrt(2 pi),
// summed to the z^-13 term: accurate to double precision from z = 10 on.
double stirlingCorrection(double z);

}  // namespace korvane::report::detail
