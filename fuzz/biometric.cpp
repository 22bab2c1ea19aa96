// The biometric service's request contents, as its handlers decode them. Input: first byte picks
// the record, the rest is the content text.
#include "biometric/service/model.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace biometric::model;
  if (size == 0) return 0;
  const std::string_view content = fuzz::text(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: fuzz::decodesStably<RequestGetFinger>(content); break;
    case 1: fuzz::decodesStably<SetLedRequestMessage>(content); break;
    case 2: fuzz::decodesStably<StopGetFingerRequestMessage>(content); break;
    case 3: fuzz::decodesStably<AvailableReadersRequestMessage>(content); break;
    case 4: fuzz::decodesStably<ConvertImageRequestMessage>(content); break;
    case 5: fuzz::decodesStably<GetFingerTesmar>(content); break;
    default: fuzz::decodesStably<BioCaptureProcessRequestVo>(content); break;
  }
  return 0;
}
