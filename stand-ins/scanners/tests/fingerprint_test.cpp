// The synthetic prints look like fingerprints to the measures a fingerprint matcher starts with:
// coherent ridge orientation, a ridge period of a 500 dpi print, and ridge endings and bifurcations
// in numbers a real finger shows. Uniform noise fails the same measures.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "fingerprint.h"

namespace {

struct Grey {
  int width;
  int height;
  const std::vector<std::uint8_t>& pixels;
  int at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Blocks of 16 x 16 pixels in the middle half of the picture, where the finger always is.
template <class F>
void forCentralBlocks(const Grey& image, F&& visit) {
  for (int by = image.height / 4; by + 16 <= image.height * 3 / 4; by += 16) {
    for (int bx = image.width / 4; bx + 16 <= image.width * 3 / 4; bx += 16) visit(bx, by);
  }
}

// Mean orientation coherence of the gradient field (1: perfectly parallel ridges, 0: no direction).
double coherence(const Grey& image) {
  double total = 0;
  int blocks = 0;
  forCentralBlocks(image, [&](int bx, int by) {
    double gxx = 0, gyy = 0, gxy = 0;
    for (int y = by; y < by + 16; ++y) {
      for (int x = bx; x < bx + 16; ++x) {
        double gx = image.at(x + 1, y) - image.at(x - 1, y);
        double gy = image.at(x, y + 1) - image.at(x, y - 1);
        gxx += gx * gx;
        gyy += gy * gy;
        gxy += gx * gy;
      }
    }
    if (gxx + gyy > 0) total += std::sqrt((gxx - gyy) * (gxx - gyy) + 4 * gxy * gxy) / (gxx + gyy);
    ++blocks;
  });
  return total / blocks;
}

// Ridge period in pixels, counted across the ridges through each block's centre.
double ridgePeriod(const Grey& image) {
  double total = 0;
  int blocks = 0;
  forCentralBlocks(image, [&](int bx, int by) {
    double gxx = 0, gyy = 0, gxy = 0, mean = 0;
    for (int y = by; y < by + 16; ++y) {
      for (int x = bx; x < bx + 16; ++x) {
        double gx = image.at(x + 1, y) - image.at(x - 1, y);
        double gy = image.at(x, y + 1) - image.at(x, y - 1);
        gxx += gx * gx;
        gyy += gy * gy;
        gxy += gx * gy;
        mean += image.at(x, y);
      }
    }
    mean /= 256;
    const double across = 0.5 * std::atan2(2 * gxy, gxx - gyy);  // the gradient's direction
    const double cx = bx + 8, cy = by + 8;
    int crossings = 0;
    bool above = false;
    constexpr int kReach = 24;
    for (int t = -kReach; t <= kReach; ++t) {
      int x = static_cast<int>(std::lround(cx + t * std::cos(across)));
      int y = static_cast<int>(std::lround(cy + t * std::sin(across)));
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      bool now = image.at(x, y) > mean;
      if (t > -kReach && now != above) ++crossings;
      above = now;
    }
    if (crossings > 0) {
      total += 2.0 * (2 * kReach) / crossings;
      ++blocks;
    }
  });
  return blocks == 0 ? 0 : total / blocks;
}

struct Minutiae {
  int endings = 0;
  int bifurcations = 0;
};

// Binarise against the local mean, thin to one-pixel ridges (Zhang-Suen), and count crossing
// numbers 1 (ending) and 3 (bifurcation) in the middle of the picture.
Minutiae minutiae(const Grey& image) {
  const int w = image.width, h = image.height;
  std::vector<std::uint8_t> ridge(static_cast<std::size_t>(w) * h, 0);
  constexpr int r = 7;
  for (int y = r; y < h - r; ++y) {
    for (int x = r; x < w - r; ++x) {
      int sum = 0;
      for (int dy = -r; dy <= r; ++dy) {
        for (int dx = -r; dx <= r; ++dx) sum += image.at(x + dx, y + dy);
      }
      ridge[static_cast<std::size_t>(y) * w + x] = image.at(x, y) * (2 * r + 1) * (2 * r + 1) < sum ? 1 : 0;
    }
  }
  auto p = [&](int x, int y) -> int { return ridge[static_cast<std::size_t>(y) * w + x]; };
  bool changed = true;
  while (changed) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::size_t> remove;
      for (int y = 1; y < h - 1; ++y) {
        for (int x = 1; x < w - 1; ++x) {
          if (!p(x, y)) continue;
          const int n[8] = {p(x, y - 1), p(x + 1, y - 1), p(x + 1, y), p(x + 1, y + 1),
                            p(x, y + 1), p(x - 1, y + 1), p(x - 1, y), p(x - 1, y - 1)};
          int neighbours = 0, transitions = 0;
          for (int i = 0; i < 8; ++i) {
            neighbours += n[i];
            transitions += (n[i] == 0 && n[(i + 1) % 8] == 1);
          }
          bool sides = pass == 0 ? (n[0] * n[2] * n[4] == 0 && n[2] * n[4] * n[6] == 0)
                                 : (n[0] * n[2] * n[6] == 0 && n[0] * n[4] * n[6] == 0);
          if (neighbours >= 2 && neighbours <= 6 && transitions == 1 && sides) remove.push_back(static_cast<std::size_t>(y) * w + x);
        }
      }
      for (std::size_t i : remove) ridge[i] = 0;
      changed = changed || !remove.empty();
    }
  }
  Minutiae found;
  for (int y = h / 4; y < h * 3 / 4; ++y) {
    for (int x = w / 4; x < w * 3 / 4; ++x) {
      if (!p(x, y)) continue;
      const int n[8] = {p(x, y - 1), p(x + 1, y - 1), p(x + 1, y), p(x + 1, y + 1),
                        p(x, y + 1), p(x - 1, y + 1), p(x - 1, y), p(x - 1, y - 1)};
      int crossing = 0;
      for (int i = 0; i < 8; ++i) crossing += std::abs(n[i] - n[(i + 1) % 8]);
      crossing /= 2;
      if (crossing == 1) ++found.endings;
      if (crossing == 3) ++found.bifurcations;
    }
  }
  return found;
}

struct PrintCase {
  int width;
  int height;
  std::uint32_t seed;
};

void PrintTo(const PrintCase& c, std::ostream* out) { *out << c.width << "x" << c.height << " seed " << c.seed; }

class SyntheticPrintTest : public ::testing::TestWithParam<PrintCase> {};

TEST_P(SyntheticPrintTest, HasRidgeFlowPeriodAndMinutiae) {
  const PrintCase c = GetParam();
  const auto print = standin::makeFingerprint(c.width, c.height, c.seed);
  ASSERT_EQ(print.pixels.size(), static_cast<std::size_t>(c.width) * c.height);
  EXPECT_FALSE(print.cores.empty());
  EXPECT_FALSE(print.deltas.empty());
  const Grey image{c.width, c.height, print.pixels};
  EXPECT_GT(coherence(image), 0.8);
  const double period = ridgePeriod(image);
  EXPECT_GT(period, 6.0);
  EXPECT_LT(period, 14.0);
  const Minutiae m = minutiae(image);
  EXPECT_GE(m.endings, 5) << "endings";
  EXPECT_GE(m.bifurcations, 5) << "bifurcations";
  EXPECT_LE(m.endings + m.bifurcations, 250);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SyntheticPrintTest,
                         ::testing::Values(PrintCase{320, 480, 1}, PrintCase{320, 480, 2}, PrintCase{300, 400, 3},
                                           PrintCase{300, 400, 4}));

TEST(SyntheticPrintTest, NoiseFailsTheSameMeasures) {
  std::mt19937 rng(5);
  std::vector<std::uint8_t> noise(320 * 480);
  for (auto& v : noise) v = static_cast<std::uint8_t>(rng());
  const Grey image{320, 480, noise};
  EXPECT_LT(coherence(image), 0.3);
  const Minutiae m = minutiae(image);
  EXPECT_GT(m.endings + m.bifurcations, 250);
}

TEST(SyntheticPrintTest, SameSeedSamePictureOtherSeedOtherPicture) {
  auto a = standin::makeFingerprint(64, 96, 8);
  auto b = standin::makeFingerprint(64, 96, 8);
  auto c = standin::makeFingerprint(64, 96, 9);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_NE(a.pixels, c.pixels);
  EXPECT_TRUE(standin::makeFingerprint(0, 480, 1).pixels.empty());
}

}  // namespace
