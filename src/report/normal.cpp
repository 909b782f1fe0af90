// Uniform and normal random deviates and the normal tail probability.
#include <cmath>
#include <cstdint>

#include "jobcontrol/job.h"
#include "report/normal.h"

namespace korvane::report {

namespace {

std::uint32_t rotl(std::uint32_t v, int k) { return (v << k) | (v >> (32 - k)); }

// Next output of xoshiro128** (Blackman and Vigna).
std::uint32_t nextWord(std::array<std::uint32_t, 4>& s) {
  const std::uint32_t result = rotl(s[1] * 5, 7) * 9;
  const std::uint32_t t = s[1] << 9;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = rotl(s[3], 11);
  return result;
}

// splitmix64 spreads the seed pair over the generator's 128 bits of state.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// One pair of the polar method from the uniforms u (fresh) and v (cached in the slot): returns
// y*f and leaves x*f in the cache. A rejected point draws a new v, then a new u.
float polarPair(Job& job, float u, std::int32_t& state, float& cache, std::int32_t stream) {
  float v = cache;
  float x = 2 * u - 1;
  float y = 2 * v - 1;
  float s = x * x + y * y;
  // s > 0 always: the generator never returns exactly 1/2.
  while (s >= 1) {
    v = cache = RANDUNIFORM(job);
    u = RANDUNIFORM(job);
    x = 2 * u - 1;
    y = 2 * v - 1;
    s = x * x + y * y;
  }
  const float f = std::sqrt(-2 * std::log(s) / s);
  cache = x * f;
  state = -stream;
  return y * f;
}

}  // namespace

void SEEDRANDOM(Job& job, std::int32_t seed1, std::int32_t seed2) {
  std::uint64_t x = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed1)) << 32) |
                    static_cast<std::uint32_t>(seed2);
  auto& g = job.random.GENERATOR;
  const std::uint64_t w1 = splitmix64(x);
  const std::uint64_t w2 = splitmix64(x);
  g = {static_cast<std::uint32_t>(w1), static_cast<std::uint32_t>(w1 >> 32),
       static_cast<std::uint32_t>(w2), static_cast<std::uint32_t>(w2 >> 32)};
  if ((g[0] | g[1] | g[2] | g[3]) == 0) g[0] = 1;  // the all-zero state is a fixed point
  job.random.SEEDED = true;
}

float RANDUNIFORM(Job& job) {
  if (!job.random.SEEDED) SEEDRANDOM(job, kDefaultSeed1, kDefaultSeed2);
  const std::uint32_t m = nextWord(job.random.GENERATOR) >> 9;  // 23 bits
  return static_cast<float>((static_cast<double>(m) + 0.5) * 0x1p-23);
}

float RANDNORM(Job& job, std::int32_t stream) {
  const float u = RANDUNIFORM(job);
  if (stream == 0) return u;

  std::int32_t spareState = 0;
  float spareCache = 0;
  const bool hasSlot = stream >= 1 && stream <= kNormalStreams;
  std::int32_t& state = hasSlot ? job.random.STREAMSTATE[stream - 1] : spareState;
  float& cache = hasSlot ? job.random.STREAMCACHE[stream - 1] : spareCache;

  if (state == 0) {
    state = stream;
    cache = RANDUNIFORM(job);
  }
  if (state < 0) {
    const float normal = cache;
    cache = u;  // the v of the next pair
    state = stream;
    return normal;
  }
  return polarPair(job, u, state, cache, stream);
}

float ALNORM(float x, bool upper) {
  constexpr float kLowerCut = 7.0f;   // beyond it the lower tail is 1
  constexpr float kUpperCut = 14.66f;  // beyond it the upper tail is 0
  constexpr float kCentral = 1.28f;    // the rational form below, the continued fraction above

  bool up = upper;
  float z = x;
  if (z < 0) {
    up = !up;
    z = -z;
  }
  if (z > kLowerCut && (!up || z > kUpperCut)) return up ? 0.0f : 1.0f;

  const float y = 0.5f * z * z;
  float q;
  if (z > kCentral) {
    q = 0.3989423f * std::exp(-y) /
        (z - 3.8052e-8f +
         1.0000062f /
             (z + 3.9806479e-4f +
              1.9861538f /
                  (z - 0.15167911f +
                   5.293303f / (z + 4.838591f - 15.150897f / (z + 0.7423809f + 30.789932f / (z + 3.990194f))))));
  } else {
    q = 0.5f - z * (0.3989423f - 0.39990345f * y /
                                     (y + 5.758855f - 29.821356f / (y + 2.6243312f + 48.69599f / (y + 5.9288573f))));
  }
  if (q < 0) q = 0;  // a guard only: neither form goes negative for finite z
  return up ? q : 1 - q;
}

}  // namespace korvane::report
