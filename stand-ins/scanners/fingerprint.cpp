#include "fingerprint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace standin {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kRadius = 5;                  // Gabor kernel reach: 11 x 11
constexpr int kSide = 2 * kRadius + 1;
constexpr int kAngles = 24;                 // orientation steps over half a turn
constexpr std::array<double, 4> kPeriods{7.5, 8.5, 9.5, 10.5};  // ridge periods in pixels (500 dpi)
constexpr int kPasses = 5;

using Kernel = std::array<float, kSide * kSide>;

// Zero-mean Gabor kernel that passes ridges running at `angle` with the given period.
Kernel gaborKernel(double angle, double period) {
  Kernel kernel{};
  const double sigma = 0.42 * period;
  const double across[2] = {-std::sin(angle), std::cos(angle)};
  double sum = 0;
  for (int dy = -kRadius; dy <= kRadius; ++dy) {
    for (int dx = -kRadius; dx <= kRadius; ++dx) {
      double u = dx * across[0] + dy * across[1];
      double envelope = std::exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
      double value = envelope * std::cos(2 * kPi * u / period);
      kernel[(dy + kRadius) * kSide + dx + kRadius] = static_cast<float>(value);
      sum += value;
    }
  }
  double mean = sum / kernel.size();
  double energy = 0;
  for (float& k : kernel) {
    k = static_cast<float>(k - mean);
    energy += static_cast<double>(k) * k;
  }
  for (float& k : kernel) k = static_cast<float>(k / std::sqrt(energy));
  return kernel;
}

const std::vector<Kernel>& kernels() {
  static const std::vector<Kernel> table = [] {
    std::vector<Kernel> all;
    for (double period : kPeriods) {
      for (int a = 0; a < kAngles; ++a) all.push_back(gaborKernel(a * kPi / kAngles, period));
    }
    return all;
  }();
  return table;
}

// A smooth random field in [-1, 1]: a handful of long waves.
struct SmoothField {
  std::array<std::array<double, 4>, 5> waves{};
  SmoothField(std::mt19937& rng, double width, double height) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (auto& wave : waves) {
      double scale = 0.6 + 1.8 * unit(rng);
      wave = {2 * kPi * scale * (unit(rng) - 0.5) / width, 2 * kPi * scale * (unit(rng) - 0.5) / height,
              2 * kPi * unit(rng), 0};
    }
  }
  double at(double x, double y) const {
    double sum = 0;
    for (const auto& wave : waves) sum += std::sin(wave[0] * x + wave[1] * y + wave[2]);
    return sum / waves.size() * 1.6;
  }
};

void placeSingularities(Fingerprint& print, std::mt19937& rng) {
  std::uniform_real_distribution<double> jitter(-1.0, 1.0);
  const double w = print.width;
  const double h = print.height;
  const double cx = w * (0.5 + 0.05 * jitter(rng));
  const double cy = h * (0.42 + 0.05 * jitter(rng));
  switch (rng() % 4) {
    case 0:  // loop opening to the right, delta low on the left
    case 1: {  // ... or mirrored
      double side = (rng() % 2 == 0) ? 1.0 : -1.0;
      print.cores.push_back({cx + side * 0.04 * w, cy});
      print.deltas.push_back({cx - side * (0.30 + 0.04 * jitter(rng)) * w, cy + (0.30 + 0.04 * jitter(rng)) * h});
      break;
    }
    case 2:  // whorl: two cores, a delta on each side
      print.cores.push_back({cx - 0.02 * w, cy - 0.04 * h});
      print.cores.push_back({cx + 0.02 * w, cy + 0.05 * h});
      print.deltas.push_back({cx - (0.34 + 0.03 * jitter(rng)) * w, cy + 0.32 * h});
      print.deltas.push_back({cx + (0.34 + 0.03 * jitter(rng)) * w, cy + 0.34 * h});
      break;
    default:  // tented arch: a core right above a delta
      print.cores.push_back({cx, cy});
      print.deltas.push_back({cx + 0.02 * w * jitter(rng), cy + 0.16 * h});
      break;
  }
}

// Ridge direction at (x, y) from the zero-pole model: each core turns the flow by half a turn around
// it, each delta by half a turn the other way.
double ridgeAngle(const Fingerprint& print, double x, double y) {
  double angle = 0;
  for (const auto& core : print.cores) angle += 0.5 * std::atan2(y - core.y, x - core.x);
  for (const auto& delta : print.deltas) angle -= 0.5 * std::atan2(y - delta.y, x - delta.x);
  angle = std::fmod(angle, kPi);
  if (angle < 0) angle += kPi;
  return angle;
}

}  // namespace

Fingerprint makeFingerprint(int width, int height, std::uint32_t seed) {
  Fingerprint print;
  print.width = std::max(width, 0);
  print.height = std::max(height, 0);
  if (print.width == 0 || print.height == 0) return print;

  std::mt19937 rng(seed);
  placeSingularities(print, rng);
  SmoothField periodNoise(rng, width, height);
  SmoothField contrastNoise(rng, width, height);

  // Which kernel each pixel uses.
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::vector<std::uint16_t> kernelIndex(count);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int angleStep = static_cast<int>(std::lround(ridgeAngle(print, x, y) / kPi * kAngles)) % kAngles;
      double period = 9.0 + 1.2 * periodNoise.at(x, y);
      int periodStep = std::clamp(static_cast<int>(std::lround(period - kPeriods[0])), 0, int(kPeriods.size()) - 1);
      kernelIndex[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint16_t>(periodStep * kAngles + angleStep);
    }
  }

  // Grow ridges out of noise: filter with the local kernel, then push values towards +-1.
  const int stride = width + 2 * kRadius;
  std::vector<float> padded(static_cast<std::size_t>(stride) * (height + 2 * kRadius), 0.0f);
  auto at = [&](int x, int y) -> float& { return padded[static_cast<std::size_t>(y + kRadius) * stride + x + kRadius]; };
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) at(x, y) = noise(rng);
  }
  std::vector<float> filtered(count);
  const auto& bank = kernels();
  for (int pass = 0; pass <= kPasses; ++pass) {
    double energy = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Kernel& k = bank[kernelIndex[static_cast<std::size_t>(y) * width + x]];
        float sum = 0;
        for (int dy = 0; dy < kSide; ++dy) {
          const float* row = &padded[static_cast<std::size_t>(y + dy) * stride + x];
          const float* krow = &k[dy * kSide];
          for (int dx = 0; dx < kSide; ++dx) sum += row[dx] * krow[dx];
        }
        filtered[static_cast<std::size_t>(y) * width + x] = sum;
        energy += static_cast<double>(sum) * sum;
      }
    }
    const float gain = static_cast<float>(1.0 / std::sqrt(energy / count + 1e-12));
    const bool last = pass == kPasses;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        float v = filtered[static_cast<std::size_t>(y) * width + x] * gain;
        at(x, y) = last ? std::clamp(v * 0.8f, -1.0f, 1.0f) : std::clamp(v * 1.5f, -1.0f, 1.0f);
      }
    }
  }

  // Render: the finger's pressed area is an ellipse with a soft rim; ridges (positive values) dark.
  print.pixels.resize(count);
  const double ex = width * 0.5;
  const double ey = height * 0.52;
  const double ax = width * 0.44;
  const double ay = height * 0.47;
  std::normal_distribution<double> grain(0.0, 4.0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double r = std::hypot((x - ex) / ax, (y - ey) / ay);
      double inside = std::clamp((1.0 - r) / 0.08, 0.0, 1.0);
      double contrast = 0.8 + 0.2 * contrastNoise.at(x, y);
      double ridge = at(x, y);
      double finger = 150.0 - 100.0 * contrast * ridge;
      double grey = (1.0 - inside) * 248.0 + inside * finger + grain(rng);
      print.pixels[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(std::clamp(std::lround(grey), 0L, 255L));
    }
  }
  return print;
}

}  // namespace standin
