// The conversion library as the agent uses it: loaded with dlopen from the build's lib folder, an
// image read from a BMP file, written as WSQ or JPEG, failures told through errno.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <jpeglib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "fingerprint.h"
#include "wsq.h"

namespace {

namespace fs = std::filesystem;

using CreateFn = std::uintptr_t (*)(const char*);
using SaveFn = std::uintptr_t (*)(std::uintptr_t, const char*, std::uintptr_t);

class ConversionLibrary {
 public:
  ConversionLibrary() {
    handle_ = dlopen(MIRELOK_LIB_DIR "/libWSQ_library64.so", RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    create = reinterpret_cast<CreateFn>(dlsym(handle_, "CreateBMPFromFile"));
    save = reinterpret_cast<SaveFn>(dlsym(handle_, "SaveBMPToFile"));
  }
  ~ConversionLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool ready() const { return create != nullptr && save != nullptr; }
  CreateFn create = nullptr;
  SaveFn save = nullptr;

 private:
  void* handle_ = nullptr;
};

// What the caller sees of one call: the return value and errno right after it.
template <class F, class... Args>
std::pair<std::uintptr_t, int> call(F function, Args... args) {
  errno = 0;
  std::uintptr_t r = function(args...);
  int e = errno;
  return {r, e};
}

class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.ready()) << dlerror();
    folder_ = fs::temp_directory_path() / ("standin-conversion-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
  }
  void TearDown() override {
    unsetenv("STANDIN_FAIL");
    fs::remove_all(folder_);
  }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::vector<std::uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  ConversionLibrary library_;
  fs::path folder_;
};

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

enum class Layout { Grey8BottomUp, Colour24BottomUp, Colour24TopDown };

// A BMP file of the picture in one of the layouts the scanners and the agent produce.
std::vector<std::uint8_t> bmpOf(const wsq::GreyImage& image, Layout layout) {
  const int bytesPerPixel = layout == Layout::Grey8BottomUp ? 1 : 3;
  const std::size_t rowSize = (static_cast<std::size_t>(image.width) * bytesPerPixel + 3) / 4 * 4;
  const std::size_t paletteSize = layout == Layout::Grey8BottomUp ? 1024 : 0;
  const std::size_t offset = 54 + paletteSize;
  std::vector<std::uint8_t> out(offset + rowSize * image.height, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, static_cast<std::uint32_t>(out.size()));
  put32(out, 10, static_cast<std::uint32_t>(offset));
  put32(out, 14, 40);
  put32(out, 18, static_cast<std::uint32_t>(image.width));
  put32(out, 22, static_cast<std::uint32_t>(layout == Layout::Colour24TopDown ? -image.height : image.height));
  out[26] = 1;
  out[28] = static_cast<std::uint8_t>(8 * bytesPerPixel);
  for (int i = 0; paletteSize != 0 && i < 256; ++i) out[54 + 4 * i] = out[55 + 4 * i] = out[56 + 4 * i] = static_cast<std::uint8_t>(i);
  for (int y = 0; y < image.height; ++y) {
    const int stored = layout == Layout::Colour24TopDown ? y : image.height - 1 - y;
    for (int x = 0; x < image.width; ++x) {
      std::uint8_t grey = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      std::uint8_t* p = &out[offset + stored * rowSize + static_cast<std::size_t>(x) * bytesPerPixel];
      for (int c = 0; c < bytesPerPixel; ++c) p[c] = grey;
    }
  }
  return out;
}

std::optional<wsq::GreyImage> decodeJpeg(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  wsq::GreyImage image{static_cast<int>(info.output_width), static_cast<int>(info.output_height), {}};
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = &image.pixels[static_cast<std::size_t>(info.output_scanline) * image.width];
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

double psnr(const wsq::GreyImage& a, const wsq::GreyImage& b) {
  double squared = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    squared += d * d;
  }
  return squared == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * a.pixels.size() / squared);
}

struct Case {
  Layout layout;
  int width;
  int height;
};

void PrintTo(const Case& c, std::ostream* out) {
  static const char* names[] = {"8-bit bottom-up", "24-bit bottom-up", "24-bit top-down"};
  *out << names[static_cast<int>(c.layout)] << " " << c.width << "x" << c.height;
}

class ConversionRoundTrip : public ConversionTest, public ::testing::WithParamInterface<Case> {};

// Both formats come back as the same upright picture, whatever the BMP's row order and depth.
TEST_P(ConversionRoundTrip, WritesWsqAndJpegOfTheBmpPicture) {
  const Case c = GetParam();
  auto print = standin::makeFingerprint(c.width, c.height, 11);
  const wsq::GreyImage picture{c.width, c.height, print.pixels};
  const std::string input = write("in.bmp", bmpOf(picture, c.layout));

  for (std::uintptr_t saveCode : {1u, 5u}) {
    auto [image, createErrno] = call(library_.create, input.c_str());
    ASSERT_EQ(createErrno, 0);
    ASSERT_NE(image, 0u);
    const std::string output = (folder_ / (saveCode == 1 ? "out.wsq" : "out.jpg")).string();
    auto [saved, saveErrno] = call(library_.save, image, output.c_str(), saveCode);
    ASSERT_EQ(saveErrno, 0) << std::strerror(saveErrno);
    EXPECT_EQ(saved, 1u);
    auto bytes = read(output);
    std::optional<wsq::GreyImage> decoded;
    if (saveCode == 1) {
      auto wsqImage = wsq::decode(bytes);
      ASSERT_TRUE(wsqImage) << wsqImage.error();
      decoded = *wsqImage;
    } else {
      ASSERT_GE(bytes.size(), 2u);
      EXPECT_EQ(bytes[0], 0xFF);
      EXPECT_EQ(bytes[1], 0xD8);
      decoded = decodeJpeg(bytes);
      ASSERT_TRUE(decoded);
    }
    ASSERT_EQ(decoded->width, c.width);
    ASSERT_EQ(decoded->height, c.height);
    EXPECT_GE(psnr(picture, *decoded), 30.0) << "save code " << saveCode;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConversionRoundTrip,
                         ::testing::Values(Case{Layout::Grey8BottomUp, 320, 480}, Case{Layout::Colour24BottomUp, 301, 400},
                                           Case{Layout::Colour24TopDown, 300, 400}));

TEST_F(ConversionTest, BadInputFilesFailWithErrno) {
  auto valid = bmpOf(wsq::GreyImage{8, 8, std::vector<std::uint8_t>(64, 128)}, Layout::Grey8BottomUp);
  auto truncated = valid;
  truncated.resize(valid.size() - 10);
  auto patched = [&](std::size_t at, std::uint32_t value) {
    auto bytes = valid;
    put32(bytes, at, value);
    return bytes;
  };
  struct Input {
    const char* name;
    std::optional<std::vector<std::uint8_t>> bytes;  // nullopt: the file does not exist
    int expectedErrno;
  };
  const Input inputs[] = {
      {"missing.bmp", std::nullopt, ENOENT},
      {"empty.bmp", std::vector<std::uint8_t>{}, EINVAL},
      {"text.bmp", std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}, EINVAL},
      {"short.bmp", truncated, EINVAL},
      {"huge.bmp", patched(18, 100000), EINVAL},          // width beyond any scanner
      {"negative.bmp", patched(18, 0xFFFFFFF0u), EINVAL}, // negative width
      {"rle.bmp", patched(30, 1), EINVAL},                // compressed
      {"4bit.bmp", patched(28, 4), EINVAL},               // 4 bits per pixel
      {"offset.bmp", patched(10, 0xFFFFFF00u), EINVAL},   // pixels beyond the end
      {"tall.bmp", patched(22, 4000), EINVAL},            // more rows than the file holds
  };
  for (const Input& input : inputs) {
    std::string path = (folder_ / input.name).string();
    if (input.bytes) write(input.name, *input.bytes);
    auto [image, e] = call(library_.create, path.c_str());
    EXPECT_EQ(image, 0u) << input.name;
    EXPECT_EQ(e, input.expectedErrno) << input.name;
  }
}

TEST_F(ConversionTest, SaveFailuresSetErrnoAndLeaveNoFile) {
  const std::string input = write("in.bmp", bmpOf(wsq::GreyImage{16, 16, std::vector<std::uint8_t>(256, 90)}, Layout::Grey8BottomUp));
  auto fresh = [&] { return library_.create(input.c_str()); };
  const std::string good = (folder_ / "out.wsq").string();
  const std::string noFolder = (folder_ / "no" / "such" / "out.wsq").string();

  auto [r1, unknownHandle] = call(library_.save, std::uintptr_t{12345}, good.c_str(), std::uintptr_t{1});
  EXPECT_EQ(unknownHandle, EBADF);
  auto [r2, badCode] = call(library_.save, fresh(), good.c_str(), std::uintptr_t{3});
  EXPECT_EQ(badCode, EINVAL);
  auto [r3, unwritable] = call(library_.save, fresh(), noFolder.c_str(), std::uintptr_t{5});
  EXPECT_EQ(unwritable, ENOENT);
  EXPECT_FALSE(fs::exists(good));

  // A handle serves one save.
  std::uintptr_t image = fresh();
  auto [r4, first] = call(library_.save, image, good.c_str(), std::uintptr_t{1});
  EXPECT_EQ(first, 0);
  auto [r5, again] = call(library_.save, image, good.c_str(), std::uintptr_t{1});
  EXPECT_EQ(again, EBADF);
  (void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
}

TEST_F(ConversionTest, InjectedFailureReturnsTheChosenValueAndErrno) {
  const std::string input = write("in.bmp", bmpOf(wsq::GreyImage{16, 16, std::vector<std::uint8_t>(256, 90)}, Layout::Grey8BottomUp));
  const std::string output = (folder_ / "out.jpg").string();
  setenv("STANDIN_FAIL", "SaveBMPToFile:0:28", 1);
  auto [r, e] = call(library_.save, library_.create(input.c_str()), output.c_str(), std::uintptr_t{5});
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(e, 28);
  EXPECT_FALSE(fs::exists(output));
}

}  // namespace
