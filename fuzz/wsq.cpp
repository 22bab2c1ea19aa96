// The WSQ decoder of the conversion library: any file handed to it for conversion, and the grey
// BMP reader beside it.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "bmp.h"
#include "wsq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  (void)wsq::markerSequence(file);
  // A few hundred bytes of zero runs can announce the largest frame the decoder takes (about 9
  // million pixels: 0.3 s natively, over 10 s under the sanitizers). Bounded, so such frames are
  // read up to their headers only, and the fuzzer spends its time on the coded data.
  if (auto frame = wsq::readFrameHeader(file); frame && std::int64_t{frame->width} * frame->height > (1 << 20)) {
    return 0;
  }
  if (auto image = wsq::decode(file)) {
    fuzz::require(image->width > 0 && image->height > 0, "a decoded image has a size");
    fuzz::require(image->pixels.size() == static_cast<std::size_t>(image->width) * static_cast<std::size_t>(image->height),
                  "one byte a pixel");
  }
  (void)wsq::readBmp(file);
  return 0;
}
