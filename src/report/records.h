// Records of the results-and-reports subsystem that live in the job state.
#pragma once

#include <array>
#include <cstdint>

namespace korvane::report {

inline constexpr int kNormalStreams = 4;

// The uniform generator (xoshiro128**, four 32-bit words) and the streams of normal deviates
// drawn from it. Stream k (1..4) has a state word: 0 never used, +k its cache holds a uniform
// deviate waiting to be used, -k its cache holds a normal deviate waiting to be returned.
// Nothing resets these between jobs or cycles: a later job continues the sequence.
struct RANDSTATE {
  std::array<std::uint32_t, 4> GENERATOR{};
  bool SEEDED = false;  // false until SEEDRANDOM or the first draw seeds the generator
  std::array<std::int32_t, kNormalStreams> STREAMSTATE{};
  std::array<float, kNormalStreams> STREAMCACHE{};
};

// Results of the report that later output reads: the degrees of freedom of the residual
// stratum of the stratum decomposition (0 when it was not made).
struct REPORTWORDS {
  double RESSTRATDF = 0.0;
  std::int32_t KTBCYCLE = 0;  // cycle whose TABULATE tables the open .ktb channel takes
};

}  // namespace korvane::report
