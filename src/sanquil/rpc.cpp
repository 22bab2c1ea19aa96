#include "sanquil/rpc.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "utils/json.h"

namespace sanquil {

namespace {

struct RequestHeader {
  std::string method;
  utils::Any params;  // empty when absent or null
  utils::Any id;
  static constexpr auto fields = std::tuple{utils::field("method", &RequestHeader::method),
                                            utils::field("params", &RequestHeader::params),
                                            utils::field("id", &RequestHeader::id)};
};

struct Reply {
  utils::Any id;
  utils::Any result;
  utils::Any error;
  static constexpr auto fields = std::tuple{utils::field("id", &Reply::id), utils::field("result", &Reply::result),
                                            utils::field("error", &Reply::error)};
};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// params[0] of the call, as Go's codec reads it into a one-element array.
std::expected<std::optional<std::string>, std::string> firstParam(const utils::Any& params) {
  const std::string* raw = params.rawJson();
  if (raw == nullptr) return std::unexpected(std::string("jsonrpc: request body missing params"));
  if (!trimmed(*raw).starts_with('[')) {
    return std::unexpected("json: cannot unmarshal " + *raw + " into Go value of type [1]interface {}");
  }
  std::vector<utils::Any> list;
  if (auto decoded = utils::FromJSON(*raw, &list); !decoded) return std::unexpected(decoded.error());
  if (list.empty() || list.front().rawJson() == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*list.front().rawJson());
}

}  // namespace

RpcLine parseRpcLine(std::string_view line, const RpcMethodTable& methods) {
  RequestHeader header;
  if (auto decoded = utils::FromJSON(line, &header); !decoded) {
    return RpcClose{"rpc: server cannot decode request: " + decoded.error()};
  }
  std::string idJson = header.id.rawJson() != nullptr ? *header.id.rawJson() : "null";
  const auto dot = header.method.rfind('.');
  if (dot == std::string::npos) {
    return RpcReject{std::move(idJson), "rpc: service/method request ill-formed: " + header.method};
  }
  const auto method = methods.find(header.method);
  if (method == methods.end()) {
    const std::string_view service = std::string_view(header.method).substr(0, dot + 1);
    bool serviceKnown = false;
    for (const auto& [name, handler] : methods) serviceKnown = serviceKnown || name.starts_with(service);
    return RpcReject{std::move(idJson),
                     (serviceKnown ? "rpc: can't find method " : "rpc: can't find service ") + header.method};
  }
  auto argument = firstParam(header.params);
  if (!argument) return RpcReject{std::move(idJson), argument.error()};
  return RpcCall{&method->second, std::move(*argument), std::move(idJson)};
}

std::string encodeRpcReply(std::string_view idJson, const RpcOutcome& outcome) {
  Reply reply;
  reply.id = utils::Any::raw(std::string(idJson));
  if (!outcome.error.empty()) {
    reply.error = outcome.error;
  } else if (outcome.resultJson) {
    reply.result = utils::Any::raw(*outcome.resultJson);
  }
  auto text = utils::ToJSON(reply);
  if (!text) {
    reply.result.reset();
    reply.error = "rpc: cannot encode the reply: " + text.error();
    text = utils::ToJSON(reply);
  }
  return text.value_or("") + "\n";
}

// ---------------------------------------------------------------------------------------------

// One connection: the reader and every call of it hold it; the socket closes with the last holder,
// so calls in flight still answer after the reader has stopped.
struct RpcServer::Session {
  explicit Session(platform::TcpConnection c) : connection(std::move(c)) {}

  void reply(std::string_view text) {
    std::lock_guard lock(writeMutex);
    (void)connection.writeAll(text);  // a peer that went away just misses its reply
  }

  void enterCall(std::size_t limit) {
    std::unique_lock lock(countMutex);
    countChanged.wait(lock, [&] { return inFlight < limit; });
    ++inFlight;
  }

  void leaveCall() {
    {
      std::lock_guard lock(countMutex);
      --inFlight;
    }
    countChanged.notify_all();
  }

  platform::TcpConnection connection;
  std::mutex writeMutex;
  std::mutex countMutex;
  std::condition_variable countChanged;
  std::size_t inFlight = 0;
};

namespace {

RpcOutcome runGuarded(const RpcMethod& method, const std::optional<std::string>& argument) {
  try {
    return method(argument);
  } catch (const std::exception& e) {
    return RpcOutcome{std::nullopt, std::string("rpc: call failed: ") + e.what()};
  } catch (...) {
    return RpcOutcome{std::nullopt, "rpc: call failed"};
  }
}

}  // namespace

RpcServer::RpcServer(RpcMethodTable methods, RpcServerOptions options, PluginLog& log)
    : methods_(std::move(methods)), options_(options), log_(log) {}

std::string RpcServer::serve(platform::TcpListener& listener) {
  while (true) {
    auto connection = listener.accept();
    if (!connection) {
      log_.print("rpc.Serve: accept:" + connection.error());
      return connection.error();
    }
    if (options_.sameUserOnly) {
      // Only the user who runs this program may call it: other users' programs can reach the
      // loopback interface too.
      auto user = connection->loopbackPeerUser();
      if (user && *user != platform::currentUser()) {
        log_.print("rpc: refusing a connection of user " + std::to_string(*user));
        continue;
      }
    }
    auto session = std::make_shared<Session>(std::move(*connection));
    try {
      std::thread([this, session] { serveConnection(session); }).detach();
    } catch (const std::system_error& e) {
      log_.print(std::string("rpc: cannot serve a connection: ") + e.what());
    }
  }
}

void RpcServer::serveConnection(std::shared_ptr<Session> session) {
  std::string pending;
  std::vector<char> chunk(64 * 1024);
  std::size_t scanned = 0;  // bytes of `pending` known to hold no line end
  while (true) {
    auto got = session->connection.read(chunk.data(), chunk.size());
    if (!got || *got == 0) return;
    pending.append(chunk.data(), *got);
    while (true) {
      const auto end = pending.find('\n', scanned);
      if (end == std::string::npos) {
        scanned = pending.size();
        break;
      }
      if (end > options_.maxLineBytes) break;
      const std::string_view line = trimmed(std::string_view(pending).substr(0, end));
      if (!line.empty()) {
        RpcLine parsed = parseRpcLine(line, methods_);
        if (auto* close = std::get_if<RpcClose>(&parsed)) {
          log_.print(close->why);
          return;
        }
        if (auto* reject = std::get_if<RpcReject>(&parsed)) {
          session->reply(encodeRpcReply(reject->idJson, RpcOutcome{std::nullopt, reject->error}));
        } else {
          const auto& call = std::get<RpcCall>(parsed);
          session->enterCall(options_.maxCallsPerConnection);
          try {
            std::thread([session, call] {
              const RpcOutcome outcome = runGuarded(*call.method, call.argument);
              session->reply(encodeRpcReply(call.idJson, outcome));
              session->leaveCall();
            }).detach();
          } catch (const std::system_error& e) {
            session->leaveCall();
            session->reply(encodeRpcReply(call.idJson, RpcOutcome{std::nullopt, std::string("rpc: busy: ") + e.what()}));
          }
        }
      }
      pending.erase(0, end + 1);
      scanned = 0;
    }
    if (pending.size() > options_.maxLineBytes) {
      log_.print("rpc: closing a connection whose request line is longer than " +
                 std::to_string(options_.maxLineBytes) + " bytes");
      return;
    }
  }
}

}  // namespace sanquil
