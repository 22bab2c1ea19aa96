// The store's files: JSON documents written whole under the store's lock.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "capi/capi.h"
#include "platform/files.h"

namespace capi::storage {

// The writers' lock of a store folder (created 0700 when missing). Held for a whole
// read-modify-write, so concurrent processes never lose each other's changes.
Result<platform::FileLock> lock(const std::filesystem::path& dataDir);

// nullopt when the file does not exist; kFail when it exists and cannot be read or parsed.
Result<std::optional<nlohmann::json>> read(const std::filesystem::path& file);

// Written to a temporary file (0600) and renamed over the old one; its folder made 0700.
Result<void> write(const std::filesystem::path& file, const nlohmann::json& doc);

Result<void> remove(const std::filesystem::path& file);

// Names (containers, providers) are byte strings, as CryptoAPI's ANSI calls take them, and JSON
// holds only UTF-8 text. setBytes writes a name that is valid UTF-8 as plain text under `key`
// (the format of every file so far); any other name goes under `key` + "Bytes" as base64, with
// `key` holding it with U+FFFD for the bad bytes, for people and older readers. getBytes reads
// either back exactly; nullopt when neither is a text.
void setBytes(nlohmann::json& doc, const std::string& key, const std::string& value);
std::optional<std::string> getBytes(const nlohmann::json& doc, const std::string& key);

// The documents of a folder, by file name, skipping temporary files.
Result<std::vector<std::filesystem::path>> files(const std::filesystem::path& folder);

}  // namespace capi::storage
