// Fetches a file over https from a trusted host into the working directory.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace agent {

struct DownloadPolicy {
  std::vector<std::string> trustedHosts;  // host names (letter case ignored) whose https URLs may be fetched
  std::filesystem::path extraCaFile;      // when set, these roots are trusted instead of the system's
};

// GETs `url` and saves the body as `fileName` whatever the HTTP status: an existing file of that
// name is deleted first, the new one created with mode 0666 (less the umask). Only https URLs of a
// trusted host are fetched; redirects are followed to https addresses only; the server
// certificate is verified. Returns the file name, or the reason for the failure.
std::expected<std::string, std::string> downloadFile(const std::string& url, const std::string& fileName,
                                                     const DownloadPolicy& policy);

// Whether the URL is https and names a trusted host; else the reason.
std::expected<void, std::string> checkDownloadUrl(const std::string& url, const DownloadPolicy& policy);

}  // namespace agent
