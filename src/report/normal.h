// Uniform and normal random deviates and the normal tail probability, in single precision.
#pragma once

#include <cstdint>

namespace korvane {
struct Job;
}

namespace korvane::report {

// The seed pair used when nothing seeds the generator (also that of a SEED without a number).
inline constexpr std::int32_t kDefaultSeed1 = 195738;
inline constexpr std::int32_t kDefaultSeed2 = 909 * 195738 - 195738 / 33;

// Seeds the job's uniform generator with a pair of 32-bit integers; equal pairs give equal
// sequences.
void SEEDRANDOM(Job& job, std::int32_t seed1, std::int32_t seed2);

// A uniform deviate on the open interval (0, 1): a multiple of 2^-23 plus 2^-24, so never
// 0, 1 or exactly 1/2.
float RANDUNIFORM(Job& job);

// A standard normal deviate by Marsaglia's polar method; the second deviate of each accepted
// pair is kept for the next call of the same stream (1..4). Stream 0 returns one plain
// uniform deviate. Any other stream number gets a fresh pair each call, the second discarded.
float RANDNORM(Job& job, std::int32_t stream);

// P(Z > x) when `upper`, else P(Z <= x), for a standard normal Z (algorithm AS 66).
float ALNORM(float x, bool upper);

}  // namespace korvane::report
