// The WSQ decoder of the conversion library: any file handed to it for conversion, and the grey
// BMP reader beside it.
#include "fuzz/fuzz_support.h"
#include "bmp.h"
#include "wsq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  (void)wsq::markerSequence(file);
  (void)wsq::readFrameHeader(file);
  if (auto image = wsq::decode(file)) {
    fuzz::require(image->width > 0 && image->height > 0, "a decoded image has a size");
    fuzz::require(image->pixels.size() == static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height),
                  "one byte a pixel");
  }
  (void)wsq::readBmp(file);
  return 0;
}
