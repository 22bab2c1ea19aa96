// BMP reading and AppendBmpHeader: the header text a scanner driver supplies and the frame after
// it. Input: first byte = flags (bit 0 reverse, bit 1 invert), then the header text, a zero byte,
// the frame. Also the whole input read as a BMP file.
#include <vector>

#include "biometric/bmp_image.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto picture = biometric::decodeBmp({data, size})) {
    fuzz::require(picture->rgb.size() == std::size_t{3} * picture->width * picture->height, "three bytes a pixel");
    biometric::mirrorLeftRight(*picture);
    const auto file = biometric::encodeBmp24(*picture);
    auto again = biometric::decodeBmp(file);
    fuzz::require(again && again->rgb == picture->rgb, "a written BMP reads back the same");
  }
  if (size == 0) return 0;
  const bool reverse = (data[0] & 1) != 0;
  const bool invert = (data[0] & 2) != 0;
  const auto [header, frame] = fuzz::splitAt(fuzz::text(data + 1, size - 1), '\0');
  std::vector<std::uint8_t> pixels(frame.begin(), frame.end());
  (void)biometric::AppendBmpHeader(header, pixels, reverse, invert);
  return 0;
}
