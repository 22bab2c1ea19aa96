// Dynamic libraries: the one place that knows how the system loads shared code.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The file name a library named after its Windows file has here: "X.dll" -> "libX.so".
// A name without ".dll" gets "lib" and ".so" around it unless it already has them.
std::string libraryFileName(std::string_view windowsName);

// An open shared library. Owns its handle: closes it when destroyed unless released.
// Vendor libraries that must stay loaded until the process ends call release().
class Library {
 public:
  Library() = default;
  ~Library();
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens `fileName` (a Linux file name such as "libFTRAPI.so", or a path). A bare file name is
  // looked for in the program's own ../lib folder first, then through the system's search
  // (LD_LIBRARY_PATH, the cache, the default folders). The error is the loader's text.
  static std::expected<Library, std::string> open(const std::string& fileName);

  // Address of an exported symbol, or the loader's error text.
  std::expected<void*, std::string> symbol(const char* name) const;

  bool isOpen() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  // Gives up ownership: the library stays loaded for the life of the process.
  void* release();
  void close();

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform
