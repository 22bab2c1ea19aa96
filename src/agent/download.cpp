#include "agent/download.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <curl/curl.h>

namespace agent {
namespace {

struct CurlDeleter { void operator()(CURL* c) const { curl_easy_cleanup(c); } };
struct CurlUrlDeleter { void operator()(CURLU* u) const { curl_url_cleanup(u); } };
struct CurlFree { void operator()(char* p) const { curl_free(p); } };
struct FileCloser { void operator()(std::FILE* f) const { std::fclose(f); } };

bool equalFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// The target file, made only once the server has answered: a request that fails outright
// leaves the previous file alone.
struct Sink {
  std::string fileName;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::string error;

  bool open() {
    std::error_code ec;
    auto status = std::filesystem::symlink_status(fileName, ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) {
      if (!std::filesystem::remove(fileName, ec) && ec) {
        error = "remove " + fileName + ": " + ec.message();
        return false;
      }
    }
    file.reset(std::fopen(fileName.c_str(), "w+"));
    if (!file) {
      error = "open " + fileName + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  static size_t write(char* data, size_t size, size_t count, void* userdata) {
    auto* self = static_cast<Sink*>(userdata);
    if (!self->file && !self->open()) return CURL_WRITEFUNC_ERROR;
    size_t n = size * count;
    if (std::fwrite(data, 1, n, self->file.get()) != n) {
      self->error = "write " + self->fileName + ": " + std::strerror(errno);
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

std::expected<void, std::string> checkDownloadUrl(const std::string& url, const DownloadPolicy& policy) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::unexpected("invalid URL \"" + url + "\"");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, CurlFree> s(scheme), h(host);
  if (!scheme || std::strcmp(scheme, "https") != 0)
    return std::unexpected("refused URL \"" + url + "\": only https addresses are downloaded");
  std::string hostName = host ? host : "";
  for (const auto& trusted : policy.trustedHosts)
    if (equalFold(trusted, hostName)) return {};
  return std::unexpected("refused URL \"" + url + "\": host \"" + hostName + "\" is not a trusted download host");
}

std::expected<std::string, std::string> downloadFile(const std::string& url, const std::string& fileName,
                                                     const DownloadPolicy& policy) {
  if (auto ok = checkDownloadUrl(url, policy); !ok) return std::unexpected(ok.error());
  static CurlGlobal global;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected("cannot start an HTTP request");

  Sink sink{fileName, nullptr, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Sink::write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!policy.extraCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, policy.extraCaFile.c_str());

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (!sink.error.empty()) return std::unexpected(sink.error);
    return std::unexpected("Get \"" + url + "\": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  if (!sink.file && !sink.open()) return std::unexpected(sink.error);  // an empty body
  if (std::fflush(sink.file.get()) != 0) return std::unexpected("write " + fileName + ": " + std::strerror(errno));
  return fileName;
}

}  // namespace agent
