// Throughput of the encrypted container on a profile-sized payload (16 MiB):
// the whole path through the data directory (encrypt, temporary file, fsync,
// rename, read, decrypt) and the cipher work alone. The data directory is a
// fresh directory under $TMPDIR (or /tmp); the key comes from this machine.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "store/internal.h"
#include "store/store.h"

namespace {

constexpr size_t PayloadSize = 16 << 20;

// Profile-like text: many similar proxy entries.
std::string payload() {
  std::string s = "proxies:\n";
  for (int i = 0; s.size() < PayloadSize; i++) {
    s += "  - {name: \"node-" + std::to_string(i) + "\", type: ss, server: h" + std::to_string(i) +
         ".example.net, port: " + std::to_string(10000 + i % 50000) + ", cipher: aes-128-gcm, password: p" +
         std::to_string(i * 7919) + "}\n";
  }
  s.resize(PayloadSize);
  return s;
}

struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zolbench.XXXXXX";
    if (::mkdtemp(tmpl.data())) dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

void BM_WriteReadEncrypted(benchmark::State& state) {
  Scratch scratch;
  auto s = zol::store::Open(scratch.dir + "/data");
  if (scratch.dir.empty() || !s) {
    state.SkipWithError("cannot open a data directory");
    return;
  }
  const std::string plain = payload();
  for (auto _ : state) {
    auto w = zol::store::writeEncrypted(*s, "profile.enc", plain);
    auto r = zol::store::readEncrypted(*s, "profile.enc");
    if (!w || !r || r->size() != plain.size()) {
      state.SkipWithError("round trip failed");
      return;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_WriteReadEncrypted)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncryptDecrypt(benchmark::State& state) {
  Scratch scratch;
  auto s = zol::store::Open(scratch.dir + "/data");
  if (scratch.dir.empty() || !s) {
    state.SkipWithError("cannot open a data directory");
    return;
  }
  const std::string plain = payload();
  for (auto _ : state) {
    auto c = zol::store::encrypt(*s, plain);
    auto p = c ? zol::store::decrypt(*s, *c) : c;
    if (!p || p->size() != plain.size()) {
      state.SkipWithError("round trip failed");
      return;
    }
    benchmark::DoNotOptimize(p->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_EncryptDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
