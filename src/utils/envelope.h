// The envelopes of the WebSocket protocol: one request in, one response out, per message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "utils/record.h"

namespace utils {

struct MessageRequest {
  std::string Action;   // operation name, compared byte for byte
  std::string Content;  // the operation's parameters, itself a JSON text
  std::string Hash;     // opaque; services copy it into their answer
  std::string I18n;     // opaque
  std::int64_t Nonce = 0;
  std::string Plugin;   // the service that is to answer
  std::string Version;  // opaque
  // Never trusted from the page: the endpoint overwrites both with the machine's own pair.
  std::optional<std::string> IPAddress;
  std::optional<std::string> MacAddress;

  static constexpr auto fields = std::tuple{
      field("action", &MessageRequest::Action),         field("content", &MessageRequest::Content),
      field("hash", &MessageRequest::Hash),             field("i18n", &MessageRequest::I18n),
      field("nonce", &MessageRequest::Nonce),           field("plugin", &MessageRequest::Plugin),
      field("version", &MessageRequest::Version),       field("ip_address", &MessageRequest::IPAddress),
      field("mac_address", &MessageRequest::MacAddress)};
};

struct MessageError {
  std::int64_t StatusCode = 0;  // 0: no error; 400: request not servable as asked; 500: failure
  std::string Message;

  static constexpr auto fields = std::tuple{field("id", &MessageError::StatusCode, omitEmpty),
                                            field("message", &MessageError::Message, omitEmpty)};
};

struct MessageResponse {
  std::string Action;
  Any Content;  // a record, a list, a text, or nothing (then left out)
  MessageError Error;  // always written; {} when there was no error
  std::string Hash;
  std::int64_t Nonce = 0;
  std::optional<std::string> IPAddress;
  std::optional<std::string> MacAddress;

  bool ok() const { return Error.StatusCode == 0; }

  static constexpr auto fields = std::tuple{
      field("action", &MessageResponse::Action),
      field("content", &MessageResponse::Content, omitEmpty),
      field("error", &MessageResponse::Error),
      field("hash", &MessageResponse::Hash),
      field("nonce", &MessageResponse::Nonce),
      field("ip_address", &MessageResponse::IPAddress, omitEmpty),
      field("mac_address", &MessageResponse::MacAddress, omitEmpty)};
};

// The content of every "Plugin.GetVersion" answer.
struct Versions {
  std::string Mirelok;  // the agent's version, filled in by the endpoint
  std::string Plugin;   // the answering service library's version
  std::string Dravik;   // the token tool's version, where asked

  static constexpr auto fields = std::tuple{field("mirelok", &Versions::Mirelok, omitEmpty),
                                            field("plugin", &Versions::Plugin, omitEmpty),
                                            field("dravik", &Versions::Dravik, omitEmpty)};
};

// An answer that carries only an error (action, nonce and addresses are the endpoint's to set).
inline MessageResponse errorResponse(std::int64_t statusCode, std::string message, std::string hash = {}) {
  MessageResponse response;
  response.Error = {statusCode, std::move(message)};
  response.Hash = std::move(hash);
  return response;
}

}  // namespace utils
