#include "wavelet.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace wsq::detail {
namespace {

// The 9/7 filter pair factored into lifting steps (predict, update, predict, update, scale). With
// whole-sample symmetric extension this equals filtering with the 9- and 7-tap filters above, and
// its inverse is exact.
constexpr double kAlpha = -1.586134342059924;
constexpr double kBeta = -0.052980118572961;
constexpr double kGamma = 0.882911075530934;
constexpr double kDelta = 0.443506852043971;

// s: the even samples (ns of them), d: the odd ones (nd = ns or ns - 1, at least 1). Each sample is a
// lane of `lanes` values side by side, so the same steps filter one row (1 lane) or all the columns
// of a region at once (one lane per column, row by row through memory).
void predict(float* d, int nd, const float* s, int ns, int lanes, double weight) {
  const float w = static_cast<float>(weight);
  for (int k = 0; k < nd; ++k) {
    float* out = d + static_cast<std::size_t>(k) * lanes;
    const float* left = s + static_cast<std::size_t>(k) * lanes;
    const float* right = k + 1 < ns ? left + lanes : left;
    for (int i = 0; i < lanes; ++i) out[i] += w * (left[i] + right[i]);
  }
}

void update(float* s, int ns, const float* d, int nd, int lanes, double weight) {
  const float w = static_cast<float>(weight);
  for (int k = 0; k < ns; ++k) {
    float* out = s + static_cast<std::size_t>(k) * lanes;
    const float* left = d + static_cast<std::size_t>(k > 0 ? k - 1 : 0) * lanes;
    const float* right = d + static_cast<std::size_t>(k < nd ? k : k - 1) * lanes;
    for (int i = 0; i < lanes; ++i) out[i] += w * (left[i] + right[i]);
  }
}

void liftForward(float* s, int ns, float* d, int nd, int lanes = 1) {
  if (nd == 0) return;
  predict(d, nd, s, ns, lanes, kAlpha);
  update(s, ns, d, nd, lanes, kBeta);
  predict(d, nd, s, ns, lanes, kGamma);
  update(s, ns, d, nd, lanes, kDelta);
}

void liftInverse(float* s, int ns, float* d, int nd, int lanes = 1) {
  if (nd == 0) return;
  update(s, ns, d, nd, lanes, -kDelta);
  predict(d, nd, s, ns, lanes, -kGamma);
  update(s, ns, d, nd, lanes, -kBeta);
  predict(d, nd, s, ns, lanes, -kAlpha);
}

struct Scales {
  float low = 1;
  float high = 1;
};

// Scale factors that give the lowpass a DC gain of sqrt(2) and the highpass a Nyquist gain of
// sqrt(2) with a positive centre tap, as the WSQ filter coefficients have.
const Scales& scales() {
  static const Scales computed = [] {
    constexpr int n = 64;
    float s[n / 2], d[n / 2];
    for (int k = 0; k < n / 2; ++k) s[k] = d[k] = 1.0f;
    liftForward(s, n / 2, d, n / 2);
    const double dcGain = s[n / 4];
    for (int k = 0; k < n / 2; ++k) {
      s[k] = 1.0f;
      d[k] = -1.0f;
    }
    liftForward(s, n / 2, d, n / 2);
    const double nyquist = d[n / 4];
    return Scales{static_cast<float>(std::numbers::sqrt2 / dcGain), static_cast<float>(-std::numbers::sqrt2 / nyquist)};
  }();
  return computed;
}

Rect childRect(const Rect& parent, bool right, bool bottom, bool invertX, bool invertY) {
  const int lowWidth = (parent.width + 1) / 2;
  const int highWidth = parent.width / 2;
  const int lowHeight = (parent.height + 1) / 2;
  const int highHeight = parent.height / 2;
  const int leftWidth = invertX ? highWidth : lowWidth;
  const int topHeight = invertY ? highHeight : lowHeight;
  Rect child;
  child.x = parent.x + (right ? leftWidth : 0);
  child.width = right ? parent.width - leftWidth : leftWidth;
  child.y = parent.y + (bottom ? topHeight : 0);
  child.height = bottom ? parent.height - topHeight : topHeight;
  return child;
}

// A region of the decomposition with the parity of highpass steps on its path along each axis.
struct Node {
  Rect rect;
  bool reversedX = false;
  bool reversedY = false;
};

// The four children of a split node in raster order: top-left, top-right, bottom-left, bottom-right.
std::array<Node, 4> children(const Node& node) {
  std::array<Node, 4> out;
  for (int i = 0; i < 4; ++i) {
    const bool right = (i & 1) != 0;
    const bool bottom = (i & 2) != 0;
    // The right half came out of the highpass unless the split was inverted, and likewise below.
    const bool highX = right != node.reversedX;
    const bool highY = bottom != node.reversedY;
    out[i].rect = childRect(node.rect, right, bottom, node.reversedX, node.reversedY);
    out[i].reversedX = node.reversedX != highX;
    out[i].reversedY = node.reversedY != highY;
  }
  return out;
}

class LayoutBuilder {
 public:
  Layout layout;

  std::array<Node, 4> split(const Node& node) {
    layout.splits.push_back(Split{node.rect, node.reversedX, node.reversedY});
    return children(node);
  }
  void leaf(int number, const Node& node) { layout.subbands[number] = node.rect; }
  // Splits `node` once and its four children once more: 16 subbands numbered from `first`, four
  // consecutive numbers per child.
  void splitTwice(const Node& node, int first) {
    auto quarters = split(node);
    for (int q = 0; q < 4; ++q) {
      auto sixteenths = split(quarters[q]);
      for (int s = 0; s < 4; ++s) leaf(first + 4 * q + s, sixteenths[s]);
    }
  }
};

}  // namespace

void analyse(float* data, int n, int stride, bool inverted, float* scratch) {
  if (n < 1) return;
  const int ns = (n + 1) / 2;
  const int nd = n / 2;
  float* s = scratch;
  float* d = scratch + ns;
  for (int k = 0; k < ns; ++k) s[k] = data[static_cast<long>(2 * k) * stride];
  for (int k = 0; k < nd; ++k) d[k] = data[static_cast<long>(2 * k + 1) * stride];
  liftForward(s, ns, d, nd);
  const Scales& scale = scales();
  float* lowOut = data + static_cast<long>(inverted ? nd : 0) * stride;
  float* highOut = data + static_cast<long>(inverted ? 0 : ns) * stride;
  for (int k = 0; k < ns; ++k) lowOut[static_cast<long>(k) * stride] = s[k] * scale.low;
  for (int k = 0; k < nd; ++k) highOut[static_cast<long>(k) * stride] = d[k] * scale.high;
}

void synthesise(float* data, int n, int stride, bool inverted, float* scratch) {
  if (n < 1) return;
  const int ns = (n + 1) / 2;
  const int nd = n / 2;
  float* s = scratch;
  float* d = scratch + ns;
  const Scales& scale = scales();
  const float* lowIn = data + static_cast<long>(inverted ? nd : 0) * stride;
  const float* highIn = data + static_cast<long>(inverted ? 0 : ns) * stride;
  for (int k = 0; k < ns; ++k) s[k] = lowIn[static_cast<long>(k) * stride] / scale.low;
  for (int k = 0; k < nd; ++k) d[k] = highIn[static_cast<long>(k) * stride] / scale.high;
  liftInverse(s, ns, d, nd);
  for (int k = 0; k < ns; ++k) data[static_cast<long>(2 * k) * stride] = s[k];
  for (int k = 0; k < nd; ++k) data[static_cast<long>(2 * k + 1) * stride] = d[k];
}

// The column transform of a region: every column filtered at once, a row of lanes at a time.
static void analyseColumns(std::vector<float>& image, int width, const Rect& r, bool inverted, std::vector<float>& scratch) {
  const int n = r.height;
  if (n < 1 || r.width < 1) return;
  const int ns = (n + 1) / 2;
  const int nd = n / 2;
  const std::size_t lanes = static_cast<std::size_t>(r.width);
  scratch.resize(lanes * n);
  float* s = scratch.data();
  float* d = s + lanes * ns;
  auto row = [&](int y) { return &image[static_cast<std::size_t>(r.y + y) * width + r.x]; };
  for (int k = 0; k < ns; ++k) std::copy_n(row(2 * k), lanes, s + k * lanes);
  for (int k = 0; k < nd; ++k) std::copy_n(row(2 * k + 1), lanes, d + k * lanes);
  liftForward(s, ns, d, nd, r.width);
  const Scales& scale = scales();
  const int lowFirst = inverted ? nd : 0;
  const int highFirst = inverted ? 0 : ns;
  for (int k = 0; k < ns; ++k) {
    float* out = row(lowFirst + k);
    for (std::size_t i = 0; i < lanes; ++i) out[i] = s[k * lanes + i] * scale.low;
  }
  for (int k = 0; k < nd; ++k) {
    float* out = row(highFirst + k);
    for (std::size_t i = 0; i < lanes; ++i) out[i] = d[k * lanes + i] * scale.high;
  }
}

static void synthesiseColumns(std::vector<float>& image, int width, const Rect& r, bool inverted, std::vector<float>& scratch) {
  const int n = r.height;
  if (n < 1 || r.width < 1) return;
  const int ns = (n + 1) / 2;
  const int nd = n / 2;
  const std::size_t lanes = static_cast<std::size_t>(r.width);
  scratch.resize(lanes * n);
  float* s = scratch.data();
  float* d = s + lanes * ns;
  auto row = [&](int y) { return &image[static_cast<std::size_t>(r.y + y) * width + r.x]; };
  const Scales& scale = scales();
  const int lowFirst = inverted ? nd : 0;
  const int highFirst = inverted ? 0 : ns;
  for (int k = 0; k < ns; ++k) {
    const float* in = row(lowFirst + k);
    for (std::size_t i = 0; i < lanes; ++i) s[k * lanes + i] = in[i] / scale.low;
  }
  for (int k = 0; k < nd; ++k) {
    const float* in = row(highFirst + k);
    for (std::size_t i = 0; i < lanes; ++i) d[k * lanes + i] = in[i] / scale.high;
  }
  liftInverse(s, ns, d, nd, r.width);
  for (int k = 0; k < ns; ++k) std::copy_n(s + k * lanes, lanes, row(2 * k));
  for (int k = 0; k < nd; ++k) std::copy_n(d + k * lanes, lanes, row(2 * k + 1));
}

Layout layoutFor(int width, int height) {
  LayoutBuilder build;
  const Node image{Rect{0, 0, width, height}};
  auto halves = build.split(image);  // the four quadrants
  // Top-right and bottom-left quadrants: one more split each, subbands 52 to 59.
  for (int side = 0; side < 2; ++side) {
    auto parts = build.split(halves[1 + side]);
    for (int i = 0; i < 4; ++i) build.leaf(52 + 4 * side + i, parts[i]);
  }
  // The bottom-right quadrant is never coded; its four subbands 60 to 63 are named, not computed.
  auto dropped = children(halves[3]);
  for (int i = 0; i < 4; ++i) build.leaf(60 + i, dropped[i]);

  // Top-left quadrant: its lowpass quarter holds subbands 0 to 18, the two mixed quarters 19 to 50,
  // and its diagonal quarter stays whole as subband 51.
  auto quarters = build.split(halves[0]);
  build.splitTwice(quarters[1], 19);
  build.splitTwice(quarters[2], 35);
  build.leaf(51, quarters[3]);
  auto eighths = build.split(quarters[0]);
  auto corner = build.split(eighths[0]);
  auto smallest = build.split(corner[0]);
  for (int i = 0; i < 4; ++i) build.leaf(i, smallest[i]);
  for (int i = 1; i < 4; ++i) build.leaf(3 + i, corner[i]);
  for (int e = 1; e < 4; ++e) {
    auto parts = build.split(eighths[e]);
    for (int i = 0; i < 4; ++i) build.leaf(7 + 4 * (e - 1) + i, parts[i]);
  }
  return build.layout;
}

void forwardTransform(std::vector<float>& image, int width, const Layout& layout) {
  int longest = 0;
  for (const Split& split : layout.splits) longest = std::max({longest, split.region.width, split.region.height});
  std::vector<float> scratch(static_cast<std::size_t>(longest) + 1);
  std::vector<float> columns;
  for (const Split& split : layout.splits) {
    const Rect& r = split.region;
    for (int row = r.y; row < r.y + r.height; ++row) {
      analyse(&image[static_cast<std::size_t>(row) * width + r.x], r.width, 1, split.invertX, scratch.data());
    }
    analyseColumns(image, width, r, split.invertY, columns);
  }
}

void inverseTransform(std::vector<float>& image, int width, const Layout& layout) {
  int longest = 0;
  for (const Split& split : layout.splits) longest = std::max({longest, split.region.width, split.region.height});
  std::vector<float> scratch(static_cast<std::size_t>(longest) + 1);
  std::vector<float> columns;
  for (auto it = layout.splits.rbegin(); it != layout.splits.rend(); ++it) {
    const Rect& r = it->region;
    synthesiseColumns(image, width, r, it->invertY, columns);
    for (int row = r.y; row < r.y + r.height; ++row) {
      synthesise(&image[static_cast<std::size_t>(row) * width + r.x], r.width, 1, it->invertX, scratch.data());
    }
  }
}

}  // namespace wsq::detail
