// The 9/7 biorthogonal wavelet filter bank of WSQ and the fixed 64-subband decomposition.
#pragma once

#include <array>
#include <vector>

namespace wsq::detail {

// Analysis filters, from the centre tap outwards: lowpass 9 taps, highpass 7 taps.
inline constexpr std::array<double, 5> kLowpass{0.852698679009, 0.377402855613, -0.110624404418, -0.023849465020,
                                                0.037828455507};
inline constexpr std::array<double, 4> kHighpass{0.788485616406, -0.418092273222, -0.040689417609, 0.064538882629};

// One-dimensional analysis of `n` samples taken `stride` apart: lowpass outputs (ceil(n/2), centred on
// even samples) and highpass outputs (floor(n/2), centred on odd samples), whole-sample symmetric
// extension at both ends. `inverted` puts the highpass half first. `scratch` needs n floats.
void analyse(float* data, int n, int stride, bool inverted, float* scratch);
// The exact inverse of analyse().
void synthesise(float* data, int n, int stride, bool inverted, float* scratch);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One split of a region into four: rows then columns. The inversion flags keep the children in
// order of rising frequency when the region itself came out of a highpass filter.
struct Split {
  Rect region;
  bool invertX = false;
  bool invertY = false;
};

inline constexpr int kSubbands = 64;
inline constexpr int kCodedSubbands = 60;  // 60 to 63 are never coded

struct Layout {
  std::vector<Split> splits;                // in the order the encoder performs them
  std::array<Rect, kSubbands> subbands{};   // by subband number
};

// The decomposition of a width x height image.
Layout layoutFor(int width, int height);

void forwardTransform(std::vector<float>& image, int width, const Layout& layout);
void inverseTransform(std::vector<float>& image, int width, const Layout& layout);

}  // namespace wsq::detail
