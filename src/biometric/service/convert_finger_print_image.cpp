// "Plugin.ConvertFingerPrintImage": a list of images the page sends, each converted to the format it
// names, answered in the same order. The first element that fails ends the action.
#include <cstring>
#include <vector>

#include "biometric/service/dispatcher.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

namespace {

// Far beyond any fingerprint image (a 1000 ppi ten-print card is about 3200 x 3000).
constexpr std::int64_t kMaxImageSide = 4096;

std::uint32_t le32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// A BMP whose header announces an absurd size, or more pixels than it holds, never reaches the
// conversion library (which would allocate or read what the header says). Other formats are the
// library's to judge.
Status checkImageSize(const Bytes& image) {
  if (image.size() < 26 || image[0] != 'B' || image[1] != 'M') return {};
  const std::uint32_t infoSize = le32(image, 14);
  std::int64_t width, height;
  std::uint32_t bits, compression = 0;
  if (infoSize == 12) {
    width = le16(image, 18);
    height = le16(image, 20);
    bits = le16(image, 24);
  } else {
    if (image.size() < 34) return std::unexpected("bmp: header too short");
    width = static_cast<std::int32_t>(le32(image, 18));
    height = static_cast<std::int32_t>(le32(image, 22));
    bits = le16(image, 28);
    compression = le32(image, 30);
  }
  if (height < 0) height = -height;
  if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
    return std::unexpected("bmp: image size " + std::to_string(width) + " x " + std::to_string(height) +
                           " out of bounds (1 to " + std::to_string(kMaxImageSide) + " per side)");
  }
  // Uncompressed rows (also with bit fields) must all be there.
  if (compression == 0 || compression == 3) {
    const std::int64_t stride = (width * bits + 31) / 32 * 4;
    const std::int64_t needed = static_cast<std::int64_t>(le32(image, 10)) + stride * height;
    if (static_cast<std::int64_t>(image.size()) < needed) {
      return std::unexpected("bmp: " + std::to_string(image.size()) + " bytes, the header announces " +
                             std::to_string(needed));
    }
  }
  return {};
}

}  // namespace

utils::MessageResponse Impl::convertFingerPrintImage(const utils::Context&, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init convertFingerPrintImage, content: ", "finished convertFingerPrintImage", request);

  std::vector<model::ConvertImageRequestMessage> asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return frame.fail(kBadRequest, errBase64Attribute);
  }
  std::vector<model::GetConvertFingerResponse> converted;
  converted.reserve(asked.size());
  for (auto& element : asked) {
    auto image = base64Decode(element.FingerImage);
    if (!image) {
      frame.logError("DecodeString function of convertFingerPrintImage with error, message: ", image.error());
      return frame.fail(kBadRequest, errBase64Attribute);
    }
    element.FingerImage = {};  // the decoded copy is enough
    const auto code = imageFormatCode(upperCase(element.FingerImageFormat)).value_or(kFormatJpg);
    std::expected<std::string, Error> result = std::unexpected(Error{});
    if (auto sized = checkImageSize(*image); !sized) {
      result = std::unexpected(sized.error());
    } else {
      result = converter_.ConvertImageToFormat(*image, code);
    }
    if (!result) {
      frame.logError("ConvertImageToFormat function of ConvertFingerPrintImage with error, message: ", result.error());
      return frame.fail(kBadRequest, errBase64Attribute);
    }
    converted.push_back(model::GetConvertFingerResponse{.FingerImage = std::move(*result),
                                                        .FingerImageFormat = std::move(element.FingerImageFormat),
                                                        .Finger = std::move(element.Finger)});
  }
  return frame.answer(std::move(converted));
}

}  // namespace biometric
