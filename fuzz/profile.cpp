// A subscription profile through decode, inspection and the whole build with
// one fixed option set (TUN, redir listener, custom DNS, custom rules, a
// landing node, tag stripping). A successful build must give a runtime
// configuration that reads back; the tree writer's output must read back to
// the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "patch/node.h"
#include "patch/patch.h"

using namespace zol::patch;

namespace {

const BuildOptions& options() {
  static const BuildOptions o = [] {
    BuildOptions b;
    b.Mode = "rule";
    b.Tun = true;
    b.Transparent = true;
    b.RedirPort = 7892;
    b.RedirListen = "192.168.1.1";
    b.TProxyPort = 7893;
    b.RealIPDNS = true;
    b.Stack = "gvisor";
    b.AllowLAN = true;
    b.Secret = "0123456789abcdef0123456789abcdef";
    b.Rules = {{"DOMAIN-SUFFIX", "example.org", "DIRECT", true},
               {"IP-CIDR", "10.0.0.0/8", "Proxy", false},
               {"PROCESS-NAME", "curl", "auto", false}};
    b.Landings = {{"Home", "type: ss\nserver: 203.0.113.9\nport: 8388\ncipher: aes-128-gcm\npassword: pw\n",
                   "HK", "after", "JP"}};
    b.DNSMode = "custom";
    b.DNSServers = {"1.1.1.1", "https://dns.example/dns-query"};
    b.StripTags = true;
    return b;
  }();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto tree = decodeYAML(in)) {
    auto once = encodeYAML(*tree);
    if (once) {
      auto back = decodeYAML(*once);
      FUZZ_CHECK(back, "written tree does not read back: %s\n--- written:\n%s", back.error().message().c_str(),
                 once->c_str());
      auto twice = encodeYAML(*back);
      FUZZ_CHECK(twice && *twice == *once, "tree changed on a second write\n--- first:\n%s\n--- second:\n%s",
                 once->c_str(), twice ? twice->c_str() : "(error)");
    }
  }

  auto inspected = Inspect(in);
  auto built = Build(in, options());
  if (built) {
    FUZZ_CHECK(inspected, "build succeeded where inspection failed");
    auto runtime = decodeYAML(built->YAML);
    FUZZ_CHECK(runtime && runtime->isMap(), "runtime configuration does not read back: %s",
               runtime ? "not a mapping" : runtime.error().message().c_str());
  }
  return 0;
}
