#include "biometric/futronic.h"

#include <array>
#include <system_error>
#include <thread>

#include "biometric/bmp_image.h"

namespace biometric {

std::atomic<bool> futronicCancelRequested{false};

namespace {

constexpr std::int32_t kCancel = 1;
constexpr std::int32_t kContinue = 2;
constexpr std::int32_t kStateSignal = 2;

constexpr std::uintptr_t kDiodeOn = 255;
constexpr std::uintptr_t kDiodeOff = 0;

struct Parameter {
  std::uintptr_t number;
  std::uintptr_t value;
};

// Parameter 5 takes the control callback's address, filled in at the call.
constexpr std::uintptr_t kCallbackParameter = 5;

std::array<Parameter, 8> captureParameters() {
  return {{{10, 3},
           {4, 1},
           {9, 1},
           {kCallbackParameter, reinterpret_cast<std::uintptr_t>(&cbControl)},
           {13, 166},
           {11, 1},
           {12, 0},
           {16, 0}}};
}

// Width, height, frame size in bytes, and one more that is read and not used.
constexpr std::array<std::uintptr_t, 4> kReadParameters{1, 2, 3, 6};
constexpr std::size_t kFrameSizeIndex = 2;

const std::string& futronicHeader() {
  static const std::string header =
      grayBmpHeaderHex(static_cast<std::uint32_t>(kFutronicWidth), static_cast<std::uint32_t>(kFutronicHeight));
  return header;
}

struct Diodes {
  std::uintptr_t green;
  std::uintptr_t red;
};

Diodes diodesFor(const LedInfo& entry) {
  if (!entry.Status) return {kDiodeOff, kDiodeOff};
  if (entry.Color == "green") return {kDiodeOn, kDiodeOff};
  if (entry.Color == "yellow") return {kDiodeOn, kDiodeOn};
  return {kDiodeOff, kDiodeOn};  // red, and any colour the scanner has no diode for
}

}  // namespace

extern "C" void cbControl(void*, std::int32_t stateMask, std::int32_t* response, std::int32_t signal, void*) {
  if (response == nullptr) return;
  // A consumed cancel must take effect: answering "continue" after taking the request would drop the
  // stop while its requester is told it worked.
  if (futronicCancelRequested.exchange(false)) {
    *response = kCancel;
    return;
  }
  if (stateMask != kStateSignal) return;
  switch (signal) {
    case 0:
    case 3: *response = kCancel; break;
    case 1:
    case 2: *response = kContinue; break;
    default: break;
  }
}

struct FutronicService::State {
  State(utils::Logger log, FutronicOptions options)
      : Log(std::move(log)),
        ftrapiDllStarted(std::move(options.captureLibrary)),
        ftrScanApiDllStarted(std::move(options.deviceLibrary)),
        pauser(std::move(options.pauser)) {}

  utils::Logger Log;
  LibrarySlot ftrapiDllStarted;
  LibrarySlot ftrScanApiDllStarted;
  std::atomic<std::uintptr_t> ftrScannerHandle{0};
  std::shared_ptr<Pauser> pauser;
  std::atomic<int> lightTasks{0};

  Status closeDevice() {
    const std::uintptr_t handle = ftrScannerHandle.load();
    if (handle == 0 || !ftrScanApiDllStarted.loaded()) return {};
    auto closed = ftrScanApiDllStarted.call("ftrScanCloseDevice", {handle});
    // A close that reports a value other than 0 leaves the record for the next StartDlls to close again.
    if (closed.value_or(0) == 0) ftrScannerHandle.store(0);
    if (!closed) return std::unexpected(closed.error());
    return {};
  }

  Status setDiodesStatus(const LedRequest& request) {
    for (const auto& entry : request.LedInfos) {
      const Diodes diodes = diodesFor(entry);
      auto set = ftrScanApiDllStarted.call("ftrScanSetDiodesStatus",
                                           {ftrScannerHandle.load(), diodes.green, diodes.red});
      if (!set) return std::unexpected(set.error());
      if (entry.Status && request.Sleep > 0) pauser->pause(std::chrono::milliseconds(request.Sleep));
    }
    return {};
  }

  Status terminate() {
    if (auto r = ftrapiDllStarted.call("FTRTerminate"); !r) return std::unexpected(r.error());
    return {};
  }
};

FutronicService::FutronicService(utils::Logger log, FutronicOptions options)
    : state_(std::make_shared<State>(std::move(log), std::move(options))) {}

int FutronicService::backgroundLightTasks() const { return state_->lightTasks.load(); }

Status FutronicService::IsInstalled() {
  State& s = *state_;
  Status captureLoad;
  Status deviceLoad;
  if (!s.ftrapiDllStarted.loaded() && !s.ftrScanApiDllStarted.loaded()) {
    std::thread loader([&] { captureLoad = s.ftrapiDllStarted.load(); });
    deviceLoad = s.ftrScanApiDllStarted.load();
    loader.join();
  } else {
    captureLoad = s.ftrapiDllStarted.load();
    deviceLoad = s.ftrScanApiDllStarted.load();
  }
  if (!captureLoad) return captureLoad;
  if (!deviceLoad) return deviceLoad;
  if (!s.ftrapiDllStarted.loaded()) return std::unexpected(errorLoadingDll(s.ftrapiDllStarted.name()));
  if (!s.ftrScanApiDllStarted.loaded()) return std::unexpected(errorLoadingDll(s.ftrScanApiDllStarted.name()));
  return {};
}

Status FutronicService::StartDlls() {
  State& s = *state_;
  (void)s.closeDevice();
  if (s.ftrScannerHandle.load() != 0) return {};
  auto opened = s.ftrScanApiDllStarted.call("ftrScanOpenDevice");
  s.ftrScannerHandle.store(opened.value_or(0));
  if (!opened) return std::unexpected(opened.error());
  return {};
}

std::expected<Bytes, Error> FutronicService::GetFingerPrint(std::int64_t& height, std::int64_t& width) {
  State& s = *state_;
  if (auto r = s.ftrapiDllStarted.call("FTRInitialize"); !r) return std::unexpected(r.error());

  // From here on the scanner is closed and the capture library terminated on every way out.
  struct Cleanup {
    State& s;
    ~Cleanup() {
      if (auto closed = s.closeDevice(); !closed) {
        s.Log.error("error closeDevice called on GetFingerPrint, err: " + closed.error());
      }
      if (auto terminated = s.terminate(); !terminated) {
        s.Log.error("error FTRTerminate on GetFingerPrint, err: " + terminated.error());
      }
    }
  } cleanup{s};

  // The waiting light blinks red in the background until the device is closed.
  (void)SetLed(LedRequest{0, false, 500, {{"red", true}, {"", false}}});

  for (const auto& parameter : captureParameters()) {
    if (auto r = s.ftrapiDllStarted.call("FTRSetParam", {parameter.number, parameter.value}); !r) {
      return std::unexpected(r.error());
    }
  }
  std::array<std::int32_t, kReadParameters.size()> values{};
  for (std::size_t i = 0; i < kReadParameters.size(); ++i) {
    if (auto r = s.ftrapiDllStarted.call("FTRGetParam", {kReadParameters[i], addressOf(&values[i])}); !r) {
      return std::unexpected(r.error());
    }
  }
  const std::int32_t frameSize = values[kFrameSizeIndex];
  if (frameSize < 0) return std::unexpected("invalid frame size " + std::to_string(frameSize));

  Bytes frame(static_cast<std::size_t>(frameSize));
  // The library hands the scanner handle back to cbControl as its context; a cancelled capture
  // returns a value other than 0 here.
  if (auto r = s.ftrapiDllStarted.call("FTRCaptureFrame", {s.ftrScannerHandle.load(), addressOf(frame.data())});
      !r) {
    return std::unexpected(r.error());
  }

  (void)SetLed(LedRequest{1, false, 3000, {{"green", true}, {"", false}}});
  height = kFutronicHeight;
  width = kFutronicWidth;
  return AppendBmpHeader(futronicHeader(), frame, true, true);
}

Status FutronicService::SetLed(const LedRequest& request) {
  const std::int64_t count = request.TurnedOn ? 1 : request.Count;
  if (count <= 0) {
    if (request.LedInfos.empty()) return {};  // nothing to play, and nothing that could ever end the loop
    // Plays until a pass fails, which happens once the scanner is closed.
    auto state = state_;
    state->lightTasks.fetch_add(1);
    try {
      std::thread([state, request] {
        while (state->setDiodesStatus(request)) {
        }
        state->lightTasks.fetch_sub(1);
      }).detach();
    } catch (const std::system_error& e) {
      state->lightTasks.fetch_sub(1);
      return std::unexpected(std::string("cannot start the light pattern: ") + e.what());
    }
    return {};
  }
  for (std::int64_t pass = 0; pass < count; ++pass) {
    if (auto played = state_->setDiodesStatus(request); !played) return played;
  }
  return {};
}

Status FutronicService::StopGetFingerPrintImage() {
  State& s = *state_;
  futronicCancelRequested.store(true);
  // Gives the capture's next control callback time to take the cancel.
  s.pauser->pause(std::chrono::seconds(2));
  if (auto closed = s.closeDevice(); !closed) {
    s.Log.error("error closeDevice called on StopGetFingerPrintImage, err: " + closed.error());
  }
  Status terminated = s.terminate();
  futronicCancelRequested.store(false);
  return terminated;
}

}  // namespace biometric
