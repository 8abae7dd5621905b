// The flag parser with one flag of every kind. Input: the arguments,
// separated by NUL bytes. A parse that succeeds must leave the positional
// arguments as a tail of the input; the usage text must always build.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty()) {
    auto z = in.find('\0');
    args.emplace_back(in.substr(0, z));
    if (z == std::string_view::npos) break;
    in.remove_prefix(z + 1);
  }

  std::string printed;
  zol::flags::FlagSet fs("fuzz", [&](std::string_view s) { printed += s; });
  bool b = false;
  std::string s;
  int64_t i64 = 0;
  int i = 0;
  std::vector<std::string> multi;
  fs.Bool(&b, "json", false, "print JSON");
  fs.String(&s, "mode", "rule", "proxy mode");
  fs.Int(&i64, "timeout", 5000, "milliseconds");
  fs.Int(&i, "port", 0, "port");
  fs.Multi(&multi, "server", "DNS server (repeatable)");

  auto r = fs.Parse(args);
  if (r) {
    const auto& rest = fs.Args();
    FUZZ_CHECK(rest.size() <= args.size(), "more positional arguments than arguments");
    for (size_t k = 0; k < rest.size(); k++)
      FUZZ_CHECK(rest[k] == args[args.size() - rest.size() + k], "positional argument %zu changed", k);
    for (const auto& m : multi) FUZZ_CHECK(!m.empty(), "empty repeatable value accepted");
  } else {
    FUZZ_CHECK(!r.error().message().empty(), "error without a message");
  }
  (void)fs.Usage();
  (void)fs.Defaults();
  // A second parse of the same set must not trip over the first.
  (void)fs.Parse(args);
  return 0;
}
