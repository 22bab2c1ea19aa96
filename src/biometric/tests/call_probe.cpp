// A library whose exported functions return, and leave as last-error code, whatever the test set
// with probe_set. It carries the names the call layer's failure rules know, plus a conversion pair that
// records what it was asked to save.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define PROBE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::uintptr_t gReturn = 0;
int gError = 0;
char gLastPath[4096];
std::uintptr_t gLastHandle = 0;
std::uintptr_t gLastSaveCode = 0;
int gCreateError = 0;
}  // namespace

PROBE_EXPORT void probe_set_create_error(int e) { gCreateError = e; }

PROBE_EXPORT void probe_set(std::uintptr_t r, int e) {
  gReturn = r;
  gError = e;
}

#define PROBE_FUNCTION(name)        \
  PROBE_EXPORT std::uintptr_t name() { \
    errno = gError;                 \
    return gReturn;                 \
  }

PROBE_FUNCTION(UFS_Init)
PROBE_FUNCTION(FTRInitialize)
PROBE_FUNCTION(UFS_GetScannerNumber)
PROBE_FUNCTION(UFS_AbortCapturing)
PROBE_FUNCTION(UFS_ClearCaptureImageBuffer)
PROBE_FUNCTION(UFS_CaptureSingleImage)
PROBE_FUNCTION(UFS_GetCaptureImageBufferInfo)
PROBE_FUNCTION(UFS_GetScannerHandle)
PROBE_FUNCTION(UFS_SetParameter)
PROBE_FUNCTION(UFS_GetCaptureImageBufferToBMPImageBuffer)
PROBE_FUNCTION(ftrScanSetDiodesStatus)
PROBE_FUNCTION(FTRSetParam)
PROBE_FUNCTION(ftrScanCloseDevice)
PROBE_FUNCTION(FTRGetParam)
PROBE_FUNCTION(FTRCaptureFrame)
PROBE_FUNCTION(ftrScanOpenDevice)
PROBE_FUNCTION(FTRTerminate)

// Every argument slot arrives in order.
PROBE_EXPORT std::uintptr_t probe_weighted_sum(std::uintptr_t a, std::uintptr_t b, std::uintptr_t c, std::uintptr_t d,
                                              std::uintptr_t e, std::uintptr_t f, std::uintptr_t g, std::uintptr_t h) {
  errno = 0;
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g + 8 * h;
}

PROBE_EXPORT std::uintptr_t CreateBMPFromFile(const char* path) {
  std::snprintf(gLastPath, sizeof gLastPath, "%s", path);
  errno = gCreateError;
  return 0x5eed;
}

// Writes "code=<save code>" to the output path, then fails or not as probe_set said.
PROBE_EXPORT std::uintptr_t SaveBMPToFile(std::uintptr_t handle, const char* path, std::uintptr_t saveCode) {
  gLastHandle = handle;
  gLastSaveCode = saveCode;
  std::snprintf(gLastPath, sizeof gLastPath, "%s", path);
  if (std::FILE* out = std::fopen(path, "wb")) {
    std::fprintf(out, "code=%lu", static_cast<unsigned long>(saveCode));
    std::fclose(out);
  }
  errno = gError;
  return gReturn;
}

PROBE_EXPORT const char* probe_last_path() { return gLastPath; }
PROBE_EXPORT std::uintptr_t probe_last_handle() { return gLastHandle; }
PROBE_EXPORT std::uintptr_t probe_last_save_code() { return gLastSaveCode; }
