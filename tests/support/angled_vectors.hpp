#pragma once
// Embeddings whose similarities a test can read off: unit vectors in a plane.
#include <cmath>
#include <numbers>
#include <vector>

namespace npc::testing {

// An 8-dimension unit vector at `degrees` in the plane of the first two axes: the cosine
// similarity of two is the cosine of the angle between them.
inline std::vector<float> at_angle(double degrees) {
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * std::numbers::pi / 180));
  v[1] = static_cast<float>(std::sin(degrees * std::numbers::pi / 180));
  return v;
}

}  // namespace npc::testing
