// The TCP probe over 1,000 loopback endpoints, half listening and half
// refusing, 2 s per probe, as `node test` runs it without a core. Reported per
// call: wall time (the benchmark's time) and the process CPU time from
// getrusage (cpu_ms), which stays flat whatever the concurrency because every
// connect runs on the calling thread. Arguments: concurrency, and 1 when the
// targets name "localhost" instead of 127.0.0.1 (one shared name lookup).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ping/ping.h"

namespace {

using namespace std::chrono_literals;

constexpr int Endpoints = 1000;

// A socket bound to a free port on 127.0.0.1; listening or, left unlistened,
// refusing every connection.
struct Port {
  int fd = -1;
  int port = 0;
  explicit Port(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        (listening && ::listen(fd, 16) != 0) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~Port() {
    if (fd >= 0) ::close(fd);
  }
  // Empties the accept queue so that runs do not pile up connections.
  void drain() const {
    for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
  }
};

bool enoughDescriptors(rlim_t need) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= need) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < need) return false;
  rl.rlim_cur = need;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

double cpuMillis() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

void BM_TCP(benchmark::State& state) {
  const int concurrency = int(state.range(0));
  const bool byName = state.range(1) != 0;
  // The endpoints, the probes in flight and a margin for the rest.
  if (!enoughDescriptors(Endpoints + 256)) {
    state.SkipWithError("file-descriptor limit too low for the endpoints");
    return;
  }
  std::vector<std::unique_ptr<Port>> ports;
  std::vector<zol::ping::Target> targets;
  for (int i = 0; i < Endpoints; i++) {
    auto& p = ports.emplace_back(std::make_unique<Port>(i % 2 == 0));
    if (p->fd < 0) {
      state.SkipWithError("cannot open a loopback socket");
      return;
    }
    targets.push_back({"node-" + std::to_string(i), byName ? "localhost" : "127.0.0.1", p->port});
  }

  double cpuTotal = 0;
  size_t answered = 0;
  for (auto _ : state) {
    auto ctx = zol::Context::Background().WithTimeout(14s);
    double cpu0 = cpuMillis();
    auto t0 = std::chrono::steady_clock::now();
    auto got = zol::ping::TCP(ctx, targets, 2s, concurrency);
    auto wall = std::chrono::steady_clock::now() - t0;
    cpuTotal += cpuMillis() - cpu0;
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    answered = got.size();
    for (size_t i = 0; i < ports.size(); i += 2) ports[i]->drain();
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpuTotal, benchmark::Counter::kAvgIterations);
  state.counters["answered"] = double(answered);
}
BENCHMARK(BM_TCP)
    ->ArgNames({"concurrency", "by_name"})
    ->Args({48, 0})
    ->Args({48, 1})
    ->Args({1, 0})
    ->Args({256, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
