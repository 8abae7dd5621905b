// Reading and writing the configuration tree, against libyaml's bare event
// parse of the same bytes (the floor any reader on libyaml pays).
//
//   patch_bench --benchmark_filter='Yaml'
//
// Each row reports MB/s of profile text; the Peak rows report the peak
// resident memory of one decode plus encode over what the process held
// before, and that figure as a multiple of the profile's size.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "gen.h"
#include "patch/node.h"

namespace {

using zol::patch::decodeYAML;
using zol::patch::encodeYAML;

constexpr int kRules = 2000;

const std::string& profile(int proxies) {
  static std::map<int, std::string> cache;
  auto it = cache.find(proxies);
  if (it == cache.end())
    it = cache.emplace(proxies, zol::patch::bench::generateProfile(proxies, kRules).text).first;
  return it->second;
}

// libyaml's parser walking every event and doing nothing with it.
bool bareParse(const std::string& text) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&p, &ev)) {
      ok = false;
      break;
    }
    bool end = ev.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&ev);
    if (end) break;
  }
  yaml_parser_delete(&p);
  return ok;
}

void BM_YamlBareParse(benchmark::State& st) {
  const std::string& text = profile(int(st.range(0)));
  for (auto _ : st) {
    if (!bareParse(text)) st.SkipWithError("libyaml refused the profile");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_YamlDecode(benchmark::State& st) {
  const std::string& text = profile(int(st.range(0)));
  for (auto _ : st) {
    auto tree = decodeYAML(text);
    if (!tree) st.SkipWithError(tree.error().message().c_str());
    benchmark::DoNotOptimize(tree);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

void BM_YamlEncode(benchmark::State& st) {
  const std::string& text = profile(int(st.range(0)));
  auto tree = decodeYAML(text);
  if (!tree) {
    st.SkipWithError(tree.error().message().c_str());
    return;
  }
  size_t written = 0;
  for (auto _ : st) {
    auto out = encodeYAML(*tree);
    written = out ? out->size() : 0;
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
  st.counters["out_MB"] = double(written) / 1e6;
}

void BM_YamlRoundTrip(benchmark::State& st) {
  const std::string& text = profile(int(st.range(0)));
  for (auto _ : st) {
    auto tree = decodeYAML(text);
    auto out = tree ? encodeYAML(*tree) : zol::Result<std::string>(std::string());
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(text.size()));
}

// Resident memory from /proc/self/status, in bytes.
size_t statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t len = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, len, field) == 0) return size_t(std::strtoull(line.c_str() + len + 1, nullptr, 10));
  return 0;
}

void BM_YamlPeak(benchmark::State& st) {
  const std::string& text = profile(int(st.range(0)));
  double peakMiB = 0, baseMiB = 0;
  for (auto _ : st) {
    malloc_trim(0);
    // Writing 5 to clear_refs restarts the peak (VmHWM) at the current size.
    std::ofstream("/proc/self/clear_refs") << "5";
    size_t base = statusKB("VmRSS:");
    {
      auto tree = decodeYAML(text);
      auto out = tree ? encodeYAML(*tree) : zol::Result<std::string>(std::string());
      benchmark::DoNotOptimize(out);
    }
    size_t peak = statusKB("VmHWM:");
    baseMiB = double(base) / 1024;
    peakMiB = double(peak > base ? peak - base : 0) / 1024;
  }
  double profileMiB = double(text.size()) / (1 << 20);
  st.counters["profile_MiB"] = profileMiB;
  st.counters["peak_extra_MiB"] = peakMiB;
  st.counters["before_MiB"] = baseMiB;
  // The profile itself is part of what a run holds.
  st.counters["x_profile"] = (peakMiB + profileMiB) / profileMiB;
}

}  // namespace

BENCHMARK(BM_YamlBareParse)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlDecode)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlEncode)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlRoundTrip)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YamlPeak)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);
