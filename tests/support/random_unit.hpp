// A random direction of unit length, the vector the search tests and the
// search benchmarks give chunks whose similarity nothing depends on.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace test_support {

// Normal draws, normalised in float, so the direction is uniform.
inline std::vector<float> random_unit(std::mt19937& rng, std::size_t dim) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  float sq = 0;
  for (float& x : v) {
    x = normal(rng);
    sq += x * x;
  }
  for (float& x : v) x /= std::sqrt(sq);
  return v;
}

}  // namespace test_support
