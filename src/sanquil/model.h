// The records of listener-sanquil's remote calls and of the Sanquil program's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "machineid/dna_records.h"
#include "utils/record.h"

namespace sanquil {

using utils::field;
using utils::omitEmpty;

// The argument of every method but Exit.
struct RequestMessage {
  std::string Action;
  std::string Content;
  std::string Hash;
  std::string I18n;
  std::int64_t Nonce = 0;
  std::string Plugin;
  std::string Version;

  // The content with every single quote turned into a double quote, so that hosts may send
  // {'useProxyWMI':true}.
  std::string GetContent() const;

  static constexpr auto fields = std::tuple{
      field("action", &RequestMessage::Action), field("content", &RequestMessage::Content),
      field("hash", &RequestMessage::Hash),     field("i18n", &RequestMessage::I18n, omitEmpty),
      field("nonce", &RequestMessage::Nonce),   field("plugin", &RequestMessage::Plugin),
      field("version", &RequestMessage::Version)};
};

struct ErrorMessage {
  std::int64_t ErrorCode = 0;
  std::string Message;

  static constexpr auto fields = std::tuple{field("id", &ErrorMessage::ErrorCode, omitEmpty),
                                            field("message", &ErrorMessage::Message, omitEmpty)};
};

// The reply of every method but Exit. The methods fill only Content (a JSON text, or nothing)
// and Error.
struct ResponseMessage {
  std::string Action;
  std::optional<std::string> Content;
  ErrorMessage Error;
  std::string Hash;
  std::int64_t Nonce = 0;

  static constexpr auto fields = std::tuple{
      field("action", &ResponseMessage::Action), field("content", &ResponseMessage::Content, omitEmpty),
      field("error", &ResponseMessage::Error),   field("hash", &ResponseMessage::Hash),
      field("nonce", &ResponseMessage::Nonce)};
};

using machineid::RequestSanquilMachineDNA;
using machineid::ResponseSanquilMachineDNA;

// One entry of the block list a host sends with UpdateBlackList.
struct RequestSanquilUpdateBlacklist {
  std::string Name;
  std::string ProductCode;
  std::string Version;
  static constexpr auto fields = std::tuple{field("name", &RequestSanquilUpdateBlacklist::Name),
                                            field("productcode", &RequestSanquilUpdateBlacklist::ProductCode),
                                            field("version", &RequestSanquilUpdateBlacklist::Version)};
};

struct ResponseSanquilUpdateBlackList {
  ErrorMessage Error;
  static constexpr auto fields = std::tuple{field("error", &ResponseSanquilUpdateBlackList::Error)};
};

// An installed program that matches the block list.
struct Software {
  std::string DtInstall;
  std::string Name;
  std::string Path;
  std::string Uuid;
  static constexpr auto fields = std::tuple{
      field("dtInstall", &Software::DtInstall, omitEmpty), field("name", &Software::Name, omitEmpty),
      field("path", &Software::Path, omitEmpty), field("uuid", &Software::Uuid, omitEmpty)};
};

struct ResponseSanquilVerifyMachine {
  ErrorMessage Error;
  std::optional<std::vector<Software>> Softwares;  // absent: written null
  static constexpr auto fields = std::tuple{field("error", &ResponseSanquilVerifyMachine::Error),
                                            field("softwares", &ResponseSanquilVerifyMachine::Softwares)};
};

// The content of GetVersion: all five members always written.
struct VersionRecord {
  std::string Mirelok;
  std::string Plugin;
  std::string Dravik;
  std::string Ostrel;
  std::string Quavik;
  static constexpr auto fields = std::tuple{
      field("mirelok", &VersionRecord::Mirelok), field("plugin", &VersionRecord::Plugin),
      field("dravik", &VersionRecord::Dravik), field("ostrel", &VersionRecord::Ostrel),
      field("quavik", &VersionRecord::Quavik)};
};

}  // namespace sanquil
