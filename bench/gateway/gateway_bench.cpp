// The cost of the gateway's rules with 1,000 bypass networks: Plan, the two
// renderers, and a whole Apply (read-back, one load per backend and family,
// policy routing) on nftables and on iptables, each run in a network
// namespace of this process's own (root), beside loading the same iptables
// rules with one `iptables` call per rule. Goal: an apply under 50 ms.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "gateway/gateway.h"
#include "gateway/internal.h"

namespace zg = zol::gateway;

namespace {

zg::Settings settings(zg::Backend b) {
  zg::Settings s;
  s.Firewall = b;
  s.RedirPort = 7892;
  s.TProxyPort = 7893;
  s.DnsPort = 1053;
  for (int i = 0; i < 1000; i++)
    s.Bypass.push_back("1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  return s;
}

zg::Machine machine() {
  auto m = zg::ReadMachine();
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message().c_str());
    std::exit(1);
  }
  return *m;
}

// What a start pays before the rules: interfaces, routes, tools, and the
// kernel's nftables checked with one `nft -c`.
void BM_ReadMachine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(zg::ReadMachine());
}
BENCHMARK(BM_ReadMachine)->Unit(benchmark::kMillisecond);

// The read-back status, gateway and doctor ask for.
void BM_ReadStatus(benchmark::State& state) {
  zg::Machine m = machine();
  auto rs = zg::Plan(settings(zg::Backend::Nft), m);
  (void)zg::Apply(*rs, m);
  for (auto _ : state) benchmark::DoNotOptimize(zg::Read(m));
  (void)zg::Remove(m);
}
BENCHMARK(BM_ReadStatus)->Unit(benchmark::kMillisecond);

void BM_Plan(benchmark::State& state) {
  zg::Machine m = machine();
  zg::Settings s = settings(zg::Backend::Nft);
  for (auto _ : state) benchmark::DoNotOptimize(zg::Plan(s, m));
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMicrosecond);

void BM_RenderNft(benchmark::State& state) {
  auto rs = zg::Plan(settings(zg::Backend::Nft), machine());
  if (!rs) return state.SkipWithError(rs.error().message().c_str());
  state.counters["direct4"] = double(rs->Direct4.size());
  state.counters["bytes"] = double(zg::RenderNft(*rs).size());
  for (auto _ : state) benchmark::DoNotOptimize(zg::RenderNft(*rs));
}
BENCHMARK(BM_RenderNft)->Unit(benchmark::kMicrosecond);

void BM_RenderIptables(benchmark::State& state) {
  auto rs = zg::Plan(settings(zg::Backend::Iptables), machine());
  if (!rs) return state.SkipWithError(rs.error().message().c_str());
  state.counters["bytes"] = double(zg::RenderIptables(*rs, zg::Family::V4, {}).size());
  for (auto _ : state) benchmark::DoNotOptimize(zg::RenderIptables(*rs, zg::Family::V4, {}));
}
BENCHMARK(BM_RenderIptables)->Unit(benchmark::kMicrosecond);

// Plan and Apply over rules already in (the usual re-apply), then removed.
void applyBench(benchmark::State& state, zg::Backend b, bool legacy = false) {
  zg::Machine m = machine();
  if (legacy) {
    // iptables over the kernel's x_tables, as on Asuswrt-Merlin.
    for (std::string* tool : {&m.IptablesRestore, &m.IptablesSave, &m.Ip6tablesRestore, &m.Ip6tablesSave}) {
      size_t dash = tool->find("tables-");
      *tool = tool->substr(0, dash) + "tables-legacy-" + tool->substr(dash + 7);
      if (::access(tool->c_str(), X_OK) != 0) return state.SkipWithError(("no " + *tool).c_str());
    }
  }
  zg::Settings s = settings(b);
  for (auto _ : state) {
    auto rs = zg::Plan(s, m);
    auto ok = zg::Apply(*rs, m);
    if (!ok) {
      state.SkipWithError(ok.error().message().c_str());
      break;
    }
  }
  (void)zg::Remove(m);
}
void BM_ApplyNft(benchmark::State& state) { applyBench(state, zg::Backend::Nft); }
void BM_ApplyIptables(benchmark::State& state) { applyBench(state, zg::Backend::Iptables); }
void BM_ApplyIptablesLegacy(benchmark::State& state) { applyBench(state, zg::Backend::Iptables, true); }
BENCHMARK(BM_ApplyNft)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyIptables)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyIptablesLegacy)->Unit(benchmark::kMillisecond);

void BM_RemoveNft(benchmark::State& state) {
  zg::Machine m = machine();
  auto rs = zg::Plan(settings(zg::Backend::Nft), m);
  for (auto _ : state) {
    state.PauseTiming();
    (void)zg::Apply(*rs, m);
    state.ResumeTiming();
    (void)zg::Remove(m);
  }
}
BENCHMARK(BM_RemoveNft)->Unit(benchmark::kMillisecond);

// The same IPv4 rules, one `iptables` process each.
void BM_IptablesOneCallPerRule(benchmark::State& state) {
  zg::Machine m = machine();
  auto rs = zg::Plan(settings(zg::Backend::Iptables), m);
  std::string text = zg::RenderIptables(*rs, zg::Family::V4, {});
  std::vector<std::vector<std::string>> calls;
  std::string table;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line[0] == '*') table = line.substr(1);
    if (line[0] != '-' && line[0] != ':') continue;
    std::vector<std::string> argv = {m.IptablesRestore.substr(0, m.IptablesRestore.rfind('/') + 1) + "iptables", "-t", table};
    if (line[0] == ':') {
      argv.push_back("-N");
      argv.push_back(line.substr(1, line.find(' ') - 1));
    } else {
      size_t at = 0;
      while (at < line.size()) {
        size_t sp = line.find(' ', at);
        if (sp == std::string::npos) sp = line.size();
        argv.push_back(line.substr(at, sp - at));
        at = sp + 1;
      }
    }
    calls.push_back(argv);
  }
  state.counters["calls"] = double(calls.size());
  for (auto _ : state) {
    for (const auto& argv : calls) {
      auto r = zg::detail::RunTool(argv, "");
      if (!r || r->Status != 0) {
        state.SkipWithError(("failed: " + argv[3] + " " + (r ? r->Stderr : "")).c_str());
        break;
      }
    }
    state.PauseTiming();
    (void)zg::Remove(m);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IptablesOneCallPerRule)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Never the machine's own firewall: a namespace of our own with a LAN
  // bridge and a WAN link, or nothing.
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "gateway_bench needs root and a network namespace of its own\n");
    return 1;
  }
  if (std::system("ip link set lo up && ip link add br-lan type bridge && ip link set br-lan up && "
                  "ip addr add 192.168.50.1/24 dev br-lan && ip link add wan0 type veth peer name wan1 && "
                  "ip link set wan0 up && ip addr add 203.0.113.1/24 dev wan0 && "
                  "ip route add default via 203.0.113.254") != 0)
    return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
