// Build on generated profiles of 1,000, 10,000 and 50,000 proxies, with
// default options and with every option on (tags stripped, 20 rules, 5
// landing nodes, real-IP DNS, TUN and the rest), beside libyaml's bare event
// parse of the same bytes: the floor any build that reads YAML stands on.
//
//   patch_bench --benchmark_filter=Build
//
// Columns: bytes_per_second is MB/s of profile text; x_libyaml is the
// processor time of one Build over that of one bare parse of the same bytes. The Peak
// rows run one Build and report the peak resident memory it added, and the
// profile plus that as a multiple of the profile's size. For a whole-process
// figure: /usr/bin/time -v patch_bench --benchmark_filter='BuildPeak/50000/1'
#include <malloc.h>
#include <yaml.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <fstream>
#include <map>

#include "gen.h"
#include "patch/patch.h"

namespace zol::patch::bench {
namespace {

int rulesFor(int proxies) { return proxies / 10 + 1000; }

const Profile& profile(int n) {
  static std::map<int, Profile> cache;
  auto it = cache.find(n);
  if (it == cache.end()) it = cache.emplace(n, generateProfile(n, rulesFor(n))).first;
  return it->second;
}

bool bareParse(std::string_view bytes) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());
  bool ok = true;
  for (bool done = false; !done;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&parser, &ev)) {
      ok = false;
      break;
    }
    done = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
  }
  yaml_parser_delete(&parser);
  return ok;
}

// Processor seconds of this process: the ratios stay meaningful on a busy machine.
double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor seconds of one bare parse of the profile of n proxies: the best of three.
double bareParseSeconds(int n) {
  static std::map<int, double> cache;
  if (auto it = cache.find(n); it != cache.end()) return it->second;
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    double t0 = cpuSeconds();
    bareParse(profile(n).text);
    best = std::min(best, cpuSeconds() - t0);
  }
  return cache[n] = best;
}

BuildOptions defaultOptions() {
  BuildOptions o;
  o.Secret = "0123456789abcdef0123456789abcdef";
  o.Stack = "gvisor";
  return o;
}

BuildOptions allOptions(const Profile& p) {
  BuildOptions o = defaultOptions();
  o.Tun = true;
  o.Transparent = true;
  o.RedirPort = 7892;
  o.RedirListen = "192.168.1.1";
  o.TProxyPort = 7893;
  o.RealIPDNS = true;
  o.AllowLAN = true;
  o.Rules = customRules(p, 20);
  o.Landings = landingNodes(p, 5);
  o.DNSMode = "custom";
  o.DNSServers = {"223.5.5.5", "tls://dns.example:853"};
  o.StripTags = true;
  return o;
}

void BM_BuildLibyamlParse(benchmark::State& state) {
  const Profile& p = profile(int(state.range(0)));
  for (auto _ : state) {
    if (!bareParse(p.text)) state.SkipWithError("libyaml refused the profile");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.text.size()));
  state.counters["MB"] = double(p.text.size()) / 1e6;
}

void runBuild(benchmark::State& state, bool all) {
  int n = int(state.range(0));
  const Profile& p = profile(n);
  BuildOptions o = all ? allOptions(p) : defaultOptions();
  double parse = bareParseSeconds(n);
  size_t out = 0;
  double seconds = 0;
  for (auto _ : state) {
    double t0 = cpuSeconds();
    auto r = Build(p.text, o);
    seconds += cpuSeconds() - t0;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    out = r->YAML.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.text.size()));
  state.counters["MB"] = double(p.text.size()) / 1e6;
  state.counters["out_MB"] = double(out) / 1e6;
  if (state.iterations() > 0) state.counters["x_libyaml"] = seconds / double(state.iterations()) / parse;
}

void BM_BuildDefault(benchmark::State& state) { runBuild(state, false); }
void BM_BuildAll(benchmark::State& state) { runBuild(state, true); }

// Resident-memory figures of /proc/self/status, in KiB.
size_t statusKiB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t len = std::strlen(field);
  while (std::getline(f, line)) {
    if (line.compare(0, len, field) == 0) return size_t(std::strtoull(line.c_str() + len + 1, nullptr, 10));
  }
  return 0;
}

// One Build; the peak resident memory it adds to what the process held.
void BM_BuildPeak(benchmark::State& state) {
  const Profile& p = profile(int(state.range(0)));
  BuildOptions o = state.range(1) ? allOptions(p) : defaultOptions();
  double extraMiB = 0;
  for (auto _ : state) {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // restarts the peak (VmHWM) at the current size
    size_t before = statusKiB("VmRSS:");
    {
      auto r = Build(p.text, o);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(r);
    }
    size_t peak = statusKiB("VmHWM:");
    extraMiB = double(peak > before ? peak - before : 0) / 1024;
  }
  double profileMiB = double(p.text.size()) / (1 << 20);
  state.counters["profile_MiB"] = profileMiB;
  state.counters["peak_extra_MiB"] = extraMiB;
  state.counters["x_profile"] = (extraMiB + profileMiB) / profileMiB;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int n : {1000, 10000, 50000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_BuildLibyamlParse)->Apply(sizes);
BENCHMARK(BM_BuildDefault)->Apply(sizes);
BENCHMARK(BM_BuildAll)->Apply(sizes);
BENCHMARK(BM_BuildPeak)->Args({50000, 0})->Args({50000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zol::patch::bench
