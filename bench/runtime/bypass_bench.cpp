// The cost a TUN build adds: finding the overlay and container interfaces
// and building the bypass list, on a machine with 200 interfaces (tun
// devices, bridges and veth pairs made in a network namespace of this
// process's own; needs root), and the core's memory limit a start reads.
// Goal: the bypass list in under 1 ms.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/core.h"
#include "patch/patch.h"
#include "runtime/runtime.h"

namespace {

// 60 tun devices (wgN, 10 of them tailscaleN), 70 bridges (br-N, 10 of them
// dockerN) and 35 veth pairs (vethN / ethN): 200 interfaces, 130 of them
// carrying an overlay or container network.
bool makeInterfaces(const std::string& batch) {
  std::ofstream f(batch);
  for (int i = 0; i < 60; i++) {
    std::string n = i < 10 ? "tailscale" + std::to_string(i) : "wg" + std::to_string(i);
    f << "tuntap add dev " << n << " mode tun\n";
    f << "addr add 10." << 100 + i / 200 << "." << i << ".1/24 dev " << n << "\n";
  }
  for (int i = 0; i < 70; i++) {
    std::string n = i < 10 ? "docker" + std::to_string(i) : "br-" + std::to_string(i);
    f << "link add " << n << " type bridge\n";
    f << "addr add 172." << 16 + i / 50 << "." << i % 50 << ".1/24 dev " << n << "\n";
    f << "addr add fd00:" << i << "::1/64 dev " << n << " nodad\n";
    f << "link set " << n << " up\n";
  }
  for (int i = 0; i < 35; i++) {
    f << "link add eth" << i << " type veth peer name veth" << i << "\n";
    f << "addr add 192.168." << i << ".2/24 dev eth" << i << "\n";
  }
  f.close();
  return std::system(("ip -batch " + batch + " >/dev/null").c_str()) == 0;
}

void DetectInterfaces(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) n = zol::runtime::OverlayInterfaces().size();
  state.counters["addresses"] = double(n);
}
BENCHMARK(DetectInterfaces)->Unit(benchmark::kMicrosecond);

void BuildList(benchmark::State& state) {
  auto ifaces = zol::runtime::OverlayInterfaces();
  std::vector<std::string> own = {"192.0.2.0/24", "2001:db8::/32"};
  size_t n = 0;
  for (auto _ : state) n = zol::patch::BypassList(ifaces, own).size();
  state.counters["entries"] = double(n);
}
BENCHMARK(BuildList)->Unit(benchmark::kMicrosecond);

// What a TUN build adds, from the interfaces to the list.
void DetectAndBuildList(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zol::patch::BypassList(zol::runtime::OverlayInterfaces(), {}));
}
BENCHMARK(DetectAndBuildList)->Unit(benchmark::kMicrosecond);

// What every start of the core adds.
void CoreMemLimit(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zol::core::CoreMemLimit(nullptr));
}
BENCHMARK(CoreMemLimit)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "bypass_bench needs root: it makes a network namespace\n");
    return 77;
  }
  char tmpl[] = "/tmp/zol-bypass-bench.XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  bool made = fd >= 0 && makeInterfaces(tmpl);
  ::unlink(tmpl);
  if (!made) {
    std::fprintf(stderr, "cannot make the interfaces (ip -batch failed)\n");
    return 1;
  }
  std::fprintf(stderr, "%zu overlay/container addresses found\n", zol::runtime::OverlayInterfaces().size());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
