// The scanner driver interface and the records of an LED request. Every vendor driver (Futronic,
// SecuGen, Suprema) implements `Service`; the biometric actions reach scanners only through it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace biometric {

using Bytes = std::vector<std::uint8_t>;

// Errors travel as their text: the actions put it into the answer unchanged.
using Error = std::string;
using Status = std::expected<void, Error>;

// Which light: "green", "yellow", "red"; what a colour means is the driver's business.
using LedColor = std::string;

struct LedInfo {
  LedColor Color;
  bool Status = false;  // on when true
};

struct LedRequest {
  // How many times the whole list is played; 0 or less: repeat in the background until the
  // device refuses. Ignored (played once) when TurnedOn is true.
  std::int64_t Count = 0;
  bool TurnedOn = false;
  std::int64_t Sleep = 0;  // milliseconds to pause after each entry that switches a light on
  std::vector<LedInfo> LedInfos;
};

// One scanner vendor. Requests of different connections call into the same driver at once (a capture
// on one, a stop on another), so implementations keep their shared fields atomic.
class Service {
 public:
  virtual ~Service() = default;

  // Blocks until one image is captured, the capture fails or another request cancels it. On success
  // returns a complete BMP file and writes the picture's size into `height` and `width`.
  virtual std::expected<Bytes, Error> GetFingerPrint(std::int64_t& height, std::int64_t& width) = 0;
  // "FUTRONIC", "SECUGEN" or "SUPREMA".
  virtual std::string GetName() const = 0;
  // Loads the vendor's libraries if they are not loaded yet.
  virtual Status IsInstalled() = 0;
  virtual Status SetLed(const LedRequest& request) = 0;
  // Prepares library and device; called before every capture and LED change and when readers are listed.
  virtual Status StartDlls() = 0;
  // Cancels a capture running on another request, or releases the scanner. Safe at any time.
  virtual Status StopGetFingerPrintImage() = 0;
};

}  // namespace biometric
