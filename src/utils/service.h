// The one-operation interface that every service behind the application router implements.
#pragma once

#include <stop_token>

#include "utils/envelope.h"

namespace utils {

// Per-request context. `stop` is requested when the request's connection is going away; long
// operations may watch it (they need not: cancellation across connections has its own flags).
struct Context {
  std::stop_token stop;
};

class MessageService {
 public:
  virtual ~MessageService() = default;
  // Chooses the work by request.Action; an unknown action is answered 400 "this action not
  // exists.". Action, Nonce and the address members of the answer are set by the endpoint.
  virtual MessageResponse ProcessMessage(const Context& context, const MessageRequest& request) = 0;
};

}  // namespace utils
