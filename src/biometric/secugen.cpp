#include "biometric/secugen.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "biometric/bmp_image.h"
#include "platform/system_error.h"

namespace biometric {

namespace {

constexpr std::uintptr_t kAutoDeviceType = 255;
constexpr std::uintptr_t kAutoUsbDevice = 957;
constexpr std::uintptr_t kSliceMilliseconds = 2000;
constexpr std::uintptr_t kImageQuality = 80;
constexpr std::size_t kWidthOffset = 28;
constexpr std::size_t kHeightOffset = 32;
// Room for the library's device information and device list records.
constexpr std::size_t kDeviceInfoSize = 1024;
constexpr std::size_t kDeviceListSize = 4096;

constexpr int kBlinks = 8;
constexpr std::chrono::milliseconds kBlinkPause{50};
constexpr std::chrono::seconds kStopGrace{3};

const Error kBusy(kSecugenBusy);
const Error kCancelled = "capture operation cancelled";

const std::string& secugenHeader() {
  static const std::string header = grayBmpHeaderHex(300, 400);
  return header;
}

bool isCallError(int e) { return e != 0 && e != kModuleNotFound; }

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Clears a flag on every way out of the scope that set it.
class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagGuard() { flag_.store(false); }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

SecugenService::SecugenService(utils::Logger log, SecugenOptions options)
    : Log(std::move(log)), pauser_(std::move(options.pauser)), library_(std::move(options.libraryName)) {}

std::string SecugenService::handleText() const {
  const std::uintptr_t handle = sghScanner.load();
  if (handle == 0) return "<nil>";
  char text[2 + 2 * sizeof handle + 1];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<std::uintmax_t>(handle));
  return text;
}

std::expected<SecugenService::Call, Error> SecugenService::callLogged(const char* name,
                                                                      std::span<const std::uintptr_t> arguments,
                                                                      bool examineResult, bool writeCallingLine) {
  const std::string prefix = std::string(name) + ", sghScanner: ";
  if (writeCallingLine) Log.info("calling " + prefix + handleText());
  const platform::Library* library = library_.get();
  auto function = library != nullptr ? library->symbol(name)
                                     : std::expected<void*, std::string>(std::unexpect, errorLoadingDll(library_.name()));
  if (!function) {
    Log.error("error " + prefix + handleText() + " error: " + function.error());
    return std::unexpected(function.error());
  }
  const RawCall raw = callWithLastError(*function, arguments);
  Call call{raw.r, isCallError(raw.e)};
  if (call.callError) Log.error("call error " + prefix + handleText() + " error: " + platform::systemMessage(raw.e));
  if (examineResult) logResult(name, call);
  return call;
}

void SecugenService::logResult(const char* name, const Call& call) {
  const std::string prefix = std::string(name) + ", sghScanner: ";
  if (call.r != 0) {
    Log.error("result error " + prefix + handleText() + " error: " + std::to_string(call.r));
  } else if (!call.callError) {
    Log.info("called with successfully " + prefix + handleText());
  }
}

Status SecugenService::initialize() {
  const std::array<std::uintptr_t, 2> arguments{sghScanner.load(), kAutoDeviceType};
  auto call = callLogged("SGFPM_Init", arguments);
  if (!call) return std::unexpected(call.error());
  if (call->r != 0) return std::unexpected(Error("result error"));
  return {};
}

Status SecugenService::openDevice() {
  const std::array<std::uintptr_t, 2> arguments{sghScanner.load(), kAutoUsbDevice};
  if (auto call = callLogged("SGFPM_OpenDevice", arguments); !call) return std::unexpected(call.error());
  return {};
}

Status SecugenService::getDeviceInfo(std::span<std::uint8_t> info) {
  const std::array<std::uintptr_t, 2> arguments{sghScanner.load(), addressOf(info.data())};
  if (auto call = callLogged("SGFPM_GetDeviceInfo", arguments); !call) return std::unexpected(call.error());
  return {};
}

Status SecugenService::enumerateDevice() {
  std::uint32_t count = 0;
  alignas(8) std::array<std::uint8_t, kDeviceListSize> deviceList{};
  const std::array<std::uintptr_t, 3> arguments{sghScanner.load(), addressOf(&count), addressOf(deviceList.data())};
  // The return value is not examined: only the count tells whether a scanner is there.
  auto call = callLogged("SGFPM_EnumerateDevice", arguments, false);
  if (!call) return std::unexpected(call.error());
  deviceCount_.store(count);
  if (count == 0) return std::unexpected(Error("no device detected"));
  if (!call->callError) {
    Log.info("called with successfully SGFPM_EnumerateDevice, sghScanner: " + handleText() +
             " ndevs = " + std::to_string(count));
  }
  return {};
}

void SecugenService::setLed(bool on) {
  const std::array<std::uintptr_t, 2> arguments{sghScanner.load(), on ? 1u : 0u};
  (void)callLogged("SGFPM_SetLedOn", arguments);
}

Status SecugenService::terminate() {
  const char* name = "SGFPM_Terminate";
  Log.info("calling SGFPM_Terminate, sghScanner: " + handleText());
  if (!isInitialized.load() || !library_.loaded()) {
    Log.error("error SGFPM_Terminate, sghScanner: " + handleText() + " error: dll wasn't started");
    return {};
  }
  if (sghScanner.load() == 0) {
    Log.error("error SGFPM_Terminate, sghScanner: " + handleText() + " error: scanner is empty");
    return {};
  }
  const std::array<std::uintptr_t, 1> arguments{sghScanner.load()};
  auto call = callLogged(name, arguments, false, false);
  if (!call) return std::unexpected(call.error());
  sghScanner.store(0);
  logResult(name, *call);
  return {};
}

Status SecugenService::IsInstalled() {
  if (library_.loaded()) {
    Log.info("sgfplib.dll is already started");
    return {};
  }
  if (auto loaded = library_.load(); !loaded) return loaded;
  isInitialized.store(true);
  return {};
}

Status SecugenService::StartDlls() {
  if (sghScanner.load() == 0) {
    std::uintptr_t created = 0;
    const std::array<std::uintptr_t, 1> arguments{addressOf(&created)};
    // Only a missing function ends the start; the log tells the rest.
    auto call = callLogged("SGFPM_Create", arguments, false);
    if (!call) return std::unexpected(call.error());
    sghScanner.store(created);
    logResult("SGFPM_Create", *call);
  }
  return enumerateDevice();
}

std::expected<void, Error> SecugenService::captureImageScanner(std::span<std::uint8_t> frame) {
  struct TerminateOnExit {
    SecugenService& driver;
    ~TerminateOnExit() { (void)driver.terminate(); }
  } terminateOnExit{*this};

  const char* name = "SGFPM_GetImageEx";
  const std::string prefix = std::string(name) + ", sghScanner: ";
  Log.info("calling " + prefix + handleText());
  const platform::Library* library = library_.get();
  auto function = library != nullptr ? library->symbol(name)
                                     : std::expected<void*, std::string>(std::unexpect, errorLoadingDll(library_.name()));
  if (!function) {
    Log.error("error " + prefix + handleText() + " error: " + function.error());
    return std::unexpected(function.error());
  }
  const std::array<std::uintptr_t, 6> arguments{sghScanner.load(), addressOf(frame.data()), kSliceMilliseconds,
                                                0, kImageQuality, 0};
  for (;;) {
    Log.info("started loop SGFPM_GetImageEx");
    const RawCall raw = callWithLastError(*function, arguments);
    const Call call{raw.r, isCallError(raw.e)};
    if (call.callError) Log.error("call error " + prefix + handleText() + " error: " + platform::systemMessage(raw.e));
    if (call.r == kSecugenNoFinger) {
      if (!stopRequested_.load()) continue;
      Log.error("capture cancelled " + prefix + handleText() + " error: " + kCancelled);
      return std::unexpected(kCancelled);
    }
    logResult(name, call);
    if (call.r != 0) return std::unexpected("capture fail, response: " + std::to_string(call.r));
    return {};
  }
}

std::expected<Bytes, Error> SecugenService::GetFingerPrint(std::int64_t& height, std::int64_t& width) {
  // Test and set in one step, so two requests arriving together cannot both capture.
  bool idle = false;
  if (settingLed_.load() || !capturing_.compare_exchange_strong(idle, true)) return std::unexpected(kBusy);
  FlagGuard capturing(capturing_);

  (void)initialize();
  if (auto opened = openDevice(); !opened) return std::unexpected(opened.error());
  alignas(8) std::array<std::uint8_t, kDeviceInfoSize> info{};
  if (auto got = getDeviceInfo(info); !got) return std::unexpected(got.error());

  for (int i = 0; i < kBlinks; ++i) {
    setLed(true);
    pauser_->pause(kBlinkPause);
    setLed(false);
    pauser_->pause(kBlinkPause);
  }
  setLed(true);

  const std::uint32_t imageWidth = readU32(info, kWidthOffset);
  const std::uint32_t imageHeight = readU32(info, kHeightOffset);
  height = imageHeight;
  width = imageWidth;
  const std::uint32_t frameSize = imageWidth * imageHeight;
  if (frameSize == 0) return std::unexpected(Error("image size is empty"));

  Bytes frame(frameSize);
  if (auto captured = captureImageScanner(frame); !captured) {
    setLed(false);
    return std::unexpected(captured.error());
  }
  // The light stays on after a successful capture.
  return AppendBmpHeader(secugenHeader(), frame, true, false);
}

Status SecugenService::SetLed(const LedRequest& request) {
  bool idle = false;
  if (capturing_.load() || !settingLed_.compare_exchange_strong(idle, true)) {
    Log.info("set led was initialized by other request, await to finish");
    return {};
  }
  FlagGuard settingLed(settingLed_);
  (void)initialize();
  (void)openDevice();
  // Only the first entry counts: the scanner has one light.
  setLed(!request.LedInfos.empty() && request.LedInfos.front().Status);
  return {};
}

Status SecugenService::StopGetFingerPrintImage() {
  bool idle = false;
  if (stopRequested_.compare_exchange_strong(idle, true)) {
    // A capture looks at the flag after each slice; the pause outlasts one.
    pauser_->pause(kStopGrace);
  }
  stopRequested_.store(false);
  capturing_.store(false);
  settingLed_.store(false);
  return {};
}

}  // namespace biometric
