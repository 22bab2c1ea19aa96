// Costs of listener-sanquil: parsing a request line, and RetrieveDNA round trips against the real
// program (one call at a time, and many in flight on one connection: a thread per call).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "machineid/machineid.h"
#include "platform/child.h"
#include "platform/network.h"
#include "platform/tcp.h"
#include "sanquil/rpc.h"

namespace {

namespace fs = std::filesystem;

// The real program, run from build/bin (its ../lib holds the stand-in library) in a temp folder.
class RunningListener {
 public:
  RunningListener() {
    work_ = fs::temp_directory_path() / ("sanquil-bench-" + std::to_string(std::random_device()()));
    fs::create_directories(work_);
    auto probe = platform::TcpListener::listenLoopback("0");
    port_ = probe->port();
    probe->close();
    probe = {};
    platform::ProcessSpec processSpec;
    processSpec.program = (fs::path(MIRELOK_BIN_DIR) / "listener-sanquil").string();
    processSpec.args = {std::to_string(port_)};
    processSpec.workingDir = work_;
    child_.emplace(std::move(platform::Child::start(processSpec, work_ / "stdout.txt").value()));
    while (!platform::portInUse("127.0.0.1", port_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~RunningListener() {
    child_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }
  unsigned short port() const { return port_; }

 private:
  fs::path work_;
  unsigned short port_ = 0;
  std::optional<platform::Child> child_;
};

const std::string kCall = R"({"method":"Plugin.RetrieveDNA","params":[{"content":"{'useProxyWMI':false}"}],"id":1})" "\n";

// Reads `count` reply lines.
void readReplies(platform::TcpConnection& connection, int count, std::string& buffer) {
  char chunk[65536];
  int seen = 0;
  while (seen < count) {
    auto got = connection.read(chunk, sizeof chunk);
    if (!got || *got == 0) return;
    for (std::size_t i = 0; i < *got; ++i) seen += chunk[i] == '\n';
    buffer.assign(chunk, *got);
  }
}

void BM_ParseRequestLine(benchmark::State& state) {
  sanquil::RpcMethodTable methods;
  methods["Plugin.RetrieveDNA"] = [](const std::optional<std::string>&) { return sanquil::RpcOutcome{}; };
  for (auto _ : state) benchmark::DoNotOptimize(sanquil::parseRpcLine(kCall, methods));
}
BENCHMARK(BM_ParseRequestLine);

void BM_RetrieveDNARoundTrip(benchmark::State& state) {
  RunningListener listener;
  auto connection = platform::TcpConnection::connectLoopback(listener.port()).value();
  std::string buffer;
  for (auto _ : state) {
    (void)connection.writeAll(kCall);
    readReplies(connection, 1, buffer);
  }
}
BENCHMARK(BM_RetrieveDNARoundTrip)->UseRealTime();

void BM_RetrieveDNAInFlight(benchmark::State& state) {
  RunningListener listener;
  auto connection = platform::TcpConnection::connectLoopback(listener.port()).value();
  const int inFlight = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < inFlight; ++i) batch += kCall;
  std::string buffer;
  for (auto _ : state) {
    (void)connection.writeAll(batch);
    readReplies(connection, inFlight, buffer);
  }
  state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_RetrieveDNAInFlight)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
