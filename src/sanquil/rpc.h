// The remote-call stream of listener-sanquil: JSON-RPC 1.0 as Go's net/rpc/jsonrpc speaks it, one
// JSON object per line in each direction.
//
//   call:   {"method":"Plugin.GetVersion","params":[{"version":"2.0.0",...}],"id":7}
//   reply:  {"id":7,"result":{"action":"","content":"...","error":{},"hash":"","nonce":0},"error":null}
//   failed: {"id":7,"result":null,"error":"rpc: can't find method Plugin.Nope"}
//
// The id is any JSON value and comes back as it was sent. Calls run at the same time and are
// answered as they finish, so replies may come in another order than the calls. A line that is not
// a JSON object with a text "method" ends the connection (after the calls in flight are answered),
// as does a line longer than the limit.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/tcp.h"
#include "sanquil/plugin_log.h"

namespace sanquil {

// What a method gives back: the result as JSON text, or an error text for the reply's "error".
struct RpcOutcome {
  std::optional<std::string> resultJson;
  std::string error;
};

// A method of the service. `argument` is the JSON text of params[0], or nullopt when the list is
// empty (or holds null): the argument then keeps its zero value.
using RpcMethod = std::function<RpcOutcome(const std::optional<std::string>& argument)>;

// "Service.Method" -> method.
using RpcMethodTable = std::map<std::string, RpcMethod, std::less<>>;

// One line of the stream, understood.
struct RpcCall {
  const RpcMethod* method = nullptr;
  std::optional<std::string> argument;
  std::string idJson;
};
struct RpcReject {  // answered with an error at once; the connection goes on
  std::string idJson;
  std::string error;
};
struct RpcClose {  // the stream cannot be read further
  std::string why;
};
using RpcLine = std::variant<RpcCall, RpcReject, RpcClose>;

RpcLine parseRpcLine(std::string_view line, const RpcMethodTable& methods);

// One reply line, with its newline.
std::string encodeRpcReply(std::string_view idJson, const RpcOutcome& outcome);

struct RpcServerOptions {
  std::size_t maxLineBytes = 1 << 20;
  std::size_t maxCallsPerConnection = 64;  // reading pauses while this many calls run
  bool sameUserOnly = true;                // refuse loopback peers of other users
};

// Serves connections until accepting fails; each connection and each call on a thread of its own.
class RpcServer {
 public:
  RpcServer(RpcMethodTable methods, RpcServerOptions options, PluginLog& log);

  // Returns the accept error (already logged) when accepting ends.
  std::string serve(platform::TcpListener& listener);

 private:
  struct Session;
  void serveConnection(std::shared_ptr<Session> session);

  RpcMethodTable methods_;
  RpcServerOptions options_;
  PluginLog& log_;
};

}  // namespace sanquil
