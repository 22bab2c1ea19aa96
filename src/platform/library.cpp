#include "platform/library.h"

#include <dlfcn.h>

#include <cctype>
#include <filesystem>
#include <utility>

#include "platform/paths.h"

namespace platform {

namespace {

std::string loaderError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown loader error";
}

}  // namespace

std::string libraryFileName(std::string_view windowsName) {
  std::string base(windowsName);
  constexpr std::string_view kDll = ".dll";
  if (base.size() >= kDll.size()) {
    std::string tail = base.substr(base.size() - kDll.size());
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == kDll) base.resize(base.size() - kDll.size());
  }
  if (base.ends_with(".so")) return base;
  if (!base.starts_with("lib")) base = "lib" + base;
  return base + ".so";
}

Library::~Library() { close(); }

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

std::expected<Library, std::string> Library::open(const std::string& fileName) {
  const bool bareName = fileName.find('/') == std::string::npos;
  if (bareName) {
    // The program's own ../lib folder comes before the system's search.
    std::filesystem::path own = programDir().parent_path() / "lib" / fileName;
    std::error_code ec;
    if (std::filesystem::exists(own, ec)) {
      dlerror();
      if (void* handle = dlopen(own.c_str(), RTLD_NOW | RTLD_LOCAL)) return Library(handle);
      return std::unexpected(loaderError());
    }
  }
  dlerror();
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::unexpected(loaderError());
  return Library(handle);
}

std::expected<void*, std::string> Library::symbol(const char* name) const {
  if (handle_ == nullptr) return std::unexpected(std::string("library not loaded"));
  dlerror();
  void* address = dlsym(handle_, name);
  if (const char* err = dlerror(); err != nullptr) return std::unexpected(std::string(err));
  if (address == nullptr) return std::unexpected(std::string("symbol ") + name + " is null");
  return address;
}

void* Library::release() { return std::exchange(handle_, nullptr); }

void Library::close() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace platform
