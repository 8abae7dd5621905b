// The TUN's bypass from an interface list as the machine may report it and
// the user's own values, against a profile's fake-IP range. The input's
// first line is the range; then "i NAME ADDRESS PREFIX" lines are
// interfaces and "u VALUE" lines the user's values. Whatever they hold,
// no listed network overlaps the fake-IP range or the TUN's address, none
// is listed twice, the check refuses only for an overlap, and a build with
// the same values refuses or lists the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "patch/patch.h"

using namespace zol::patch;

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lines = split(in, '\n');
  std::string fake(lines[0]);
  std::vector<InterfaceAddr> ifaces;
  std::vector<std::string> own;
  for (size_t i = 1; i < lines.size() && i < 64; i++) {
    auto w = split(lines[i], ' ');
    if (w[0] == "i" && w.size() >= 3) {
      int prefix = -1;
      if (w.size() >= 4 && !w[3].empty() && w[3].size() < 5) prefix = std::atoi(std::string(w[3]).c_str());
      ifaces.push_back({std::string(w[1]), std::string(w[2]), prefix});
    } else if (w[0] == "u" && w.size() >= 2) {
      own.emplace_back(lines[i].substr(2));
    }
  }
  const auto keep = TunOwnNets(fake);
  FUZZ_CHECK(keep.size() == 3 && !keep[0].CIDR.empty(), "no fake-IP range");
  auto list = BypassList(ifaces, own, keep);
  std::set<std::string> seen;
  for (const auto& b : list) {
    FUZZ_CHECK(seen.insert(b.CIDR).second, "%s listed twice", b.CIDR.c_str());
    FUZZ_CHECK(CheckBypassKeeps({b.CIDR}, keep), "%s overlaps what stays in the TUN", b.CIDR.c_str());
    auto parsed = ParseBypass(b.CIDR);
    FUZZ_CHECK(!parsed || *parsed == b.CIDR, "%s is not written as its network", b.CIDR.c_str());
  }
  // A user's value the check refuses is one that is left out.
  auto checked = CheckBypassKeeps(own, keep);
  if (!checked) {
    const std::string& msg = checked.error().message();
    FUZZ_CHECK(msg.find(": it overlaps ") != std::string::npos, "unexpected refusal: %s", msg.c_str());
  }

  // A build with no range of the profile's own uses the default one: it
  // refuses what the check refuses and lists what the list has.
  BuildOptions o;
  o.Secret = "0123456789abcdef0123456789abcdef";
  o.Stack = "gvisor";
  o.Tun = true;
  o.Interfaces = ifaces;
  o.Bypass = own;
  auto built = Build("proxies: []\n", o);
  auto checkedDefault = CheckBypassKeeps(own, TunOwnNets(""));
  FUZZ_CHECK(built.has_value() == checkedDefault.has_value(), "the build and the check disagree");
  if (built) FUZZ_CHECK(built->Bypassed == BypassList(ifaces, own), "the build lists other networks");
  return 0;
}
