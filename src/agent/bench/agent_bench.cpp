// Load benchmark of the agent: round-trip latency (p50, p99) and envelopes per second for small
// requests on 1 and on 100 connections, side by side with a bare Beast WSS echo server built from
// the same libraries and TLS settings (the practical limit); the agent's resident memory idle, with
// 500 idle connections, after 1,000 abandoned connections (each sends a request and vanishes
// without a close), and its peak while serving one large message.
//
//   agent_bench [seconds-per-target]       (default 3; split over three interleaved rounds, best kept)
//   agent_bench --echo <port> <folder>     (the bare echo server; started by the benchmark itself)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "agent/tls_identity.h"
#include "agent_fixture.h"
#include "platform/child.h"
#include "platform/resources.h"
#include "platform/signals.h"
#include "test_identity.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

namespace {

// A service's answer (the biometric service's version, with its two log lines), and the endpoint's
// own answer to a plugin that does not exist (decode, route, encode; no service work).
const std::string kRequest = R"({"plugin":"listener-finger","action":"Plugin.GetVersion","nonce":7,"hash":"h"})";
const std::string kEndpointRequest = R"({"plugin":"none","action":"Plugin.GetVersion","nonce":7,"hash":"h"})";

// ---- the bare echo server: Beast's async SSL WebSocket server shape, echoing on the I/O thread ----

class EchoSession : public std::enable_shared_from_this<EchoSession> {
 public:
  EchoSession(tcp::socket&& s, asio::ssl::context& ctx) : ws_(std::move(s), ctx) {}
  void run() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] {
      self->ws_.next_layer().async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        self->ws_.async_accept([self](beast::error_code ec2) {
          if (!ec2) self->read();
        });
      });
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.text(true);
      self->ws_.async_write(self->buffer_.data(), [self](beast::error_code ec2, std::size_t) {
        self->buffer_.consume(self->buffer_.size());
        if (!ec2) self->read();
      });
    });
  }
  WsStream ws_;
  beast::flat_buffer buffer_;
};

int runEcho(unsigned short port, const std::string& folder) {
  auto ctxPtr = agent::LoadTLSCertificate({folder + "/cert.pem", folder + "/key.pem", agent::test::testIdentity().passphraseHex});
  if (!ctxPtr) {
    std::cerr << ctxPtr.error() << "\n";
    return 1;
  }
  asio::ssl::context ctx(ctxPtr->release());
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::function<void()> accept = [&] {
    acceptor.async_accept(asio::make_strand(ioc), [&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<EchoSession>(std::move(s), ctx)->run();
      accept();
    });
  };
  accept();
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the load client ----

struct Stats {
  std::vector<double> latenciesUs;
  std::size_t done = 0;
};

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  ClientConn(asio::io_context& ioc, asio::ssl::context& ctx, unsigned short port, Stats* stats, Clock::time_point until,
             std::size_t* open)
      : ws_(asio::make_strand(ioc), ctx), port_(port), stats_(stats), until_(until), open_(open) {}

  void start() {
    SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "localhost");
    beast::get_lowest_layer(ws_).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail(ec);
          self->ws_.next_layer().async_handshake(asio::ssl::stream_base::client, [self](beast::error_code ec2) {
            if (ec2) return self->fail(ec2);
            self->ws_.async_handshake("localhost", "/services", [self](beast::error_code ec3) {
              if (ec3) return self->fail(ec3);
              ++*self->open_;
              if (self->stats_) self->send();
              if (self->abandon_) self->sendOnce();
            });
          });
        });
  }
  void setRequest(const std::string& request) { request_ = &request; }
  // Sends one request and never reads the answer.
  void abandonAfterOneRequest() { abandon_ = true; }
  void close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }

 private:
  void fail(beast::error_code ec) { std::cerr << "connection failed: " << ec.message() << "\n"; }
  void sendOnce() {
    ws_.text(true);
    ws_.async_write(asio::buffer(kRequest), [self = shared_from_this()](beast::error_code, std::size_t) {
      ++self->sentOnce_;
    });
  }

 public:
  bool sentOnce() const { return sentOnce_ > 0; }

 private:
  void send() {
    if (Clock::now() >= until_) return;
    sent_ = Clock::now();
    ws_.text(true);
    ws_.async_write(asio::buffer(*request_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      self->ws_.async_read(self->buffer_, [self](beast::error_code ec2, std::size_t) {
        if (ec2) return self->fail(ec2);
        self->buffer_.consume(self->buffer_.size());
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - self->sent_).count();
        self->stats_->latenciesUs.push_back(us);
        ++self->stats_->done;
        self->send();
      });
    });
  }
  WsStream ws_;
  unsigned short port_;
  Stats* stats_;
  Clock::time_point until_;
  std::size_t* open_;
  Clock::time_point sent_;
  beast::flat_buffer buffer_;
  bool abandon_ = false;
  int sentOnce_ = 0;
  const std::string* request_ = &kRequest;
};

asio::ssl::context clientContext() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.add_certificate_authority(asio::buffer(agent::test::testIdentity().caPem));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

struct LoadResult {
  double p50 = 0, p99 = 0, perSecond = 0;
};

LoadResult load(unsigned short port, int connections, double seconds, const std::string& request) {
  asio::io_context ioc;
  auto ctx = clientContext();
  // One client thread per connection's worth of work would steal the server's cores: one thread.
  std::vector<Stats> stats(static_cast<std::size_t>(connections));
  std::size_t open = 0;
  auto warmupEnd = Clock::now() + std::chrono::milliseconds(300);
  auto until = warmupEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::shared_ptr<ClientConn>> conns;
  for (auto& s : stats) {
    conns.push_back(std::make_shared<ClientConn>(ioc, ctx, port, &s, until, &open));
    conns.back()->setRequest(request);
    conns.back()->start();
  }
  // Warm-up: handshakes and the first requests are not measured.
  while (Clock::now() < warmupEnd) ioc.run_for(std::chrono::milliseconds(10));
  for (auto& s : stats) {
    s.latenciesUs.clear();
    s.done = 0;
  }
  auto measuredStart = Clock::now();
  ioc.run();
  double elapsed = std::chrono::duration<double>(Clock::now() - measuredStart).count();
  std::vector<double> all;
  std::size_t done = 0;
  for (auto& s : stats) {
    all.insert(all.end(), s.latenciesUs.begin(), s.latenciesUs.end());
    done += s.done;
  }
  std::sort(all.begin(), all.end());
  LoadResult r;
  if (!all.empty()) {
    r.p50 = all[all.size() / 2];
    r.p99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  r.perSecond = static_cast<double>(done) / elapsed;
  return r;
}

long statusValue(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}
long rssKiB(int pid) { return statusValue(pid, "VmRSS"); }

std::optional<int> childPid(const agent::test::AgentProcess& agent) {
  // The fixture does not expose its child; find it by its working folder's lock-free route: the
  // process whose cwd is the fixture's folder.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd == agent.work) return std::stoi(entry.path().filename().string());
  }
  return std::nullopt;
}

struct OpenSet {
  asio::io_context ioc;
  asio::ssl::context ctx = clientContext();
  std::vector<std::shared_ptr<ClientConn>> conns;
  std::size_t open = 0;
  void closeAll() {
    for (auto& c : conns) c->close();
    ioc.restart();  // it stopped when the idle connections left it nothing to do
    ioc.run_for(std::chrono::milliseconds(300));
  }
};

// Opens `count` WebSocket connections at once; `abandon`: each sends one request, then is left.
std::unique_ptr<OpenSet> openConnections(unsigned short port, int count, bool abandon) {
  auto owned = std::make_unique<OpenSet>();
  auto& set = *owned;
  for (int i = 0; i < count; ++i) {
    set.conns.push_back(std::make_shared<ClientConn>(set.ioc, set.ctx, port, nullptr, Clock::now(), &set.open));
    if (abandon) set.conns.back()->abandonAfterOneRequest();
    set.conns.back()->start();
  }
  auto deadline = Clock::now() + std::chrono::seconds(60);
  auto allSent = [&] {
    return !abandon || std::all_of(set.conns.begin(), set.conns.end(), [](auto& c) { return c->sentOnce(); });
  };
  while ((set.open < set.conns.size() || !allSent()) && Clock::now() < deadline)
    set.ioc.run_for(std::chrono::milliseconds(20));
  return owned;
}

// One request whose content is `bytes` long, to a plugin that does not exist: the time to its answer.
double largeMessage(unsigned short port, std::size_t bytes) {
  asio::io_context ioc;
  auto ctx = clientContext();
  WsStream ws(ioc, ctx);
  SSL_set_tlsext_host_name(ws.next_layer().native_handle(), "localhost");
  beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("localhost", "/services");
  ws.read_message_max(0);
  std::string message = R"({"plugin":"none","action":"A","nonce":1,"content":")";
  message.append(bytes - message.size() - 2, 'a');
  message += "\"}";
  auto start = Clock::now();
  ws.text(true);
  ws.write(asio::buffer(message));
  beast::flat_buffer answer;
  ws.read(answer);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  beast::error_code ignored;
  ws.close(websocket::close_code::normal, ignored);
  return seconds;
}

void printRow(const char* name, int connections, const LoadResult& r) {
  std::printf("%-12s %5d conn  p50 %8.1f us  p99 %8.1f us  %10.0f envelopes/s\n", name, connections, r.p50, r.p99,
              r.perSecond);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--echo") return runEcho(static_cast<unsigned short>(std::stoi(argv[2])), argv[3]);
  double seconds = argc >= 2 ? std::stod(argv[1]) : 3.0;
  platform::raiseOpenFileLimit();  // 1,000 connections at once

  agent::test::AgentProcess agent;
  if (!agent.start() || !agent.waitReady()) {
    std::cerr << "the agent did not start: " << agent.stderrText() << "\n";
    return 1;
  }
  auto pid = childPid(agent);

  unsigned short echoPort = agent::test::freePort();
  platform::ProcessSpec echoSpec;
  echoSpec.program = argv[0];
  echoSpec.args = {"--echo", std::to_string(echoPort), agent.root.string()};
  auto echo = platform::Child::start(echoSpec);
  if (!echo) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::printf("service request: %s\nendpoint request: %s\n", kRequest.c_str(), kEndpointRequest.c_str());
  // The machine is shared: the three targets take turns, several rounds, and each keeps its best.
  constexpr int kRounds = 3;
  auto better = [](const LoadResult& a, const LoadResult& b) { return a.perSecond >= b.perSecond ? a : b; };
  for (int connections : {1, 100}) {
    LoadResult a, b, e;
    for (int round = 0; round < kRounds; ++round) {
      a = better(a, load(agent.port, connections, seconds / kRounds, kRequest));
      b = better(b, load(agent.port, connections, seconds / kRounds, kEndpointRequest));
      e = better(e, load(echoPort, connections, seconds / kRounds, kRequest));
    }
    printRow("agent", connections, a);
    printRow("endpoint", connections, b);
    printRow("bare echo", connections, e);
    std::printf("%-12s %5d conn  agent/echo throughput %.0f%%, endpoint/echo %.0f%%\n", "", connections,
                100.0 * a.perSecond / e.perSecond, 100.0 * b.perSecond / e.perSecond);
  }

  if (pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the load's connections have ended
    long idle = rssKiB(*pid);
    auto opened = openConnections(agent.port, 500, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long busy = rssKiB(*pid);
    std::printf("agent RSS idle %ld KiB; with %zu idle connections %ld KiB (%.1f KiB per connection), %ld threads\n",
                idle, opened->open, busy,
                static_cast<double>(busy - idle) / static_cast<double>(std::max<std::size_t>(opened->open, 1)),
                statusValue(*pid, "Threads"));
    opened->closeAll();

    auto abandoned = openConnections(agent.port, 1000, true);
    abandoned->closeAll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    long after = rssKiB(*pid);
    std::printf("agent RSS after %zu abandoned connections %ld KiB (%+ld KiB against idle)\n", abandoned->open, after,
                after - idle);
    if (std::getenv("AGENT_BENCH_DEBUG")) {
      std::size_t fds = 0;
      for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) ++fds;
      std::this_thread::sleep_for(std::chrono::seconds(5));
      std::printf("debug: %zu descriptors; RSS 5 s later %ld KiB\n", fds, rssKiB(*pid));
    }

    for (std::size_t mib : {16, 60}) {
      long before = rssKiB(*pid);
      std::ofstream("/proc/" + std::to_string(*pid) + "/clear_refs") << "5";  // the peak starts again from here
      double seconds = largeMessage(agent.port, mib * 1024 * 1024);
      long peak = statusValue(*pid, "VmHWM");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::printf("one %zu MiB message: answered in %.2f s; peak RSS %+ld KiB (%.1fx the message); RSS afterwards "
                  "%+ld KiB\n",
                  mib, seconds, peak - before, static_cast<double>(peak - before) / static_cast<double>(mib * 1024),
                  rssKiB(*pid) - before);
    }
  }
  return 0;
}
