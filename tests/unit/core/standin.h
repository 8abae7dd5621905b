// The stand-in core started the way the client starts the real one, on a
// controller port of its own, with helpers to steer it and read what it got.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "brand/brand.h"
#include "core/internal.h"
#include "ctl/ctl.h"
#include "procs.h"
#include "testutil.h"

namespace zol::core::test {

struct Standin {
  // Must stay the first member: data and config are built from it, log from data, and members are
  // initialised in declaration order.
  TempDir t;
  std::string data = t.mkdir("data");
  std::string config = t.file("runtime.yaml");
  std::string log = data + "/" + LogFile;
  int port;
  std::string secret = "0123456789abcdef0123456789abcdef";
  std::unique_ptr<Process> proc;

  explicit Standin(int controllerPort = testing::freePort()) : port(controllerPort) {}
  ~Standin() {
    // proc is null when start() was not called or failed. A test may already have stopped the
    // process, so Stop() can run a second time here.
    if (proc) (void)proc->Stop();
  }

  // A runtime configuration with proxies at the given ports on 127.0.0.1.
  std::string yaml(int livePort, int deadPort, const std::string& extraRules = "") const {
    // extraRules is pasted in ahead of the catch-all MATCH, and each rule in it must bring its own
    // indentation and newline.
    return "external-controller: 127.0.0.1:" + std::to_string(port) + "\nsecret: " + secret +
           "\nmode: rule\nmixed-port: " + std::to_string(brand::MixedPort()) + "\n"
           "proxies:\n"
           "  - {name: HK 01, type: ss, server: 127.0.0.1, port: " + std::to_string(livePort) +
           ", cipher: aes-128-gcm, password: x}\n"
           "  - {name: JP/02, type: vmess, server: 127.0.0.1, port: " + std::to_string(deadPort) + ", uuid: u}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [HK 01, JP/02, DIRECT]}\n"
           "  - {name: Auto, type: url-test, proxies: [JP/02, HK 01]}\n"
           "rules:\n" + extraRules +
           "  - DOMAIN-SUFFIX,example.com,Proxy\n"
           "  - AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT\n"
           "  - MATCH,DIRECT\n";
  }

  void writeConfig(const std::string& text) { t.put("runtime.yaml", text, 0600); }
  void switches(const ojson& sw) { t.put("data/standin-core.json", writeJSON(sw).value(), 0600); }

  bool start() {
    auto p = Start(STANDIN_CORE, data, config, log, true);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return false;
    proc = std::move(*p);
    return true;
  }
  Result<void> waitHealthy(std::chrono::milliseconds d = std::chrono::seconds(10)) {
    return waitHealthyOn(port, Context::Background().WithTimeout(d), proc->Pid(), secret, &proc->Done());
  }
  ctl::Client client() const { return ctl::Client::NewAt(port, secret); }

  // The requests the stand-in recorded, oldest first.
  std::vector<ojson> requests() const {
    std::vector<ojson> out;
    for (const auto& line : splitLines(readText(data + "/standin-core.requests.jsonl"))) {
      // A line that does not parse as JSON is skipped, so the result can be shorter than the log.
      if (auto j = parseJSON(line)) out.push_back(*j);
    }
    return out;
  }

 private:
  static std::vector<std::string> splitLines(const std::string& s) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      if (nl == std::string::npos) nl = s.size();
      // Empty lines are dropped and a last line without a newline is kept: "a\n\nb" gives "a" and
      // "b".
      if (nl > pos) out.push_back(s.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }
};

}  // namespace zol::core::test
