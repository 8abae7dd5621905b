// A landing node's YAML as `landing add` checks it, then built into a small
// fixed subscription as a stored landing node: a YAML the check accepts must
// build, and the node must appear in the result under its name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "patch/patch.h"

using namespace zol::patch;

namespace {

constexpr std::string_view kProfile =
    "proxies:\n"
    "  - {name: HK, type: ss, server: 198.51.100.1, port: 8388, cipher: aes-128-gcm, password: a}\n"
    "  - {name: JP, type: trojan, server: 198.51.100.2, port: 443, password: b}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [Auto, HK, JP]}\n"
    "  - {name: Auto, type: url-test, proxies: [HK, JP], url: 'http://www.gstatic.com/generate_204'}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto checked = ParseLanding(in);
  std::string protocol = LandingProtocol(in);
  FUZZ_CHECK(checked.has_value() == !protocol.empty(), "check and protocol disagree");
  if (!checked) return 0;

  BuildOptions o;
  o.Secret = "0123456789abcdef0123456789abcdef";
  o.Landings = {{"Landing", std::string(in), "HK", "top", ""}};
  auto built = Build(kProfile, o);
  FUZZ_CHECK(built, "accepted landing does not build: %s", built.error().message().c_str());
  FUZZ_CHECK(built->LandingNames == std::vector<std::string>{"Landing"}, "landing node left out");
  FUZZ_CHECK(std::ranges::find(built->Options, "Landing") != built->Options.end(),
             "landing node missing from the main group");
  return 0;
}
