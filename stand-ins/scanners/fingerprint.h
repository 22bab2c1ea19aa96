// Synthetic fingerprints: ridges that follow an orientation field with cores and deltas, grown by
// repeated oriented Gabor filtering, so ridge endings and bifurcations appear where real prints have
// them (where the ridge flow converges or spreads). Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <vector>

namespace standin {

struct SingularPoint {
  double x = 0;
  double y = 0;
};

struct Fingerprint {
  int width = 0;
  int height = 0;
  // width x height grey bytes, first byte top-left, rows top to bottom; dark ridges on a light
  // background, as a scanner's upright picture shows them.
  std::vector<std::uint8_t> pixels;
  std::vector<SingularPoint> cores;
  std::vector<SingularPoint> deltas;
};

// The pattern class (loop to either side, whorl, tented arch) and the placement of the singular points
// follow from the seed. A zero width or height gives an empty picture.
Fingerprint makeFingerprint(int width, int height, std::uint32_t seed);

}  // namespace standin
