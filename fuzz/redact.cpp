// Redaction of one printed line. Input: up to three secrets, one per line,
// a fourth line registered as a URL, then the text. No registered secret may
// survive in the result, and no "token=" or "Authorization:" value the
// patterns cover may stay readable.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "check.h"
#include "scrub/scrub.h"

namespace {

// Every occurrence of word (ASCII case ignored) in s: the offset just after it.
std::vector<size_t> after(const std::string& s, std::string_view word) {
  std::string lower = zol::toLowerASCII(s);
  std::vector<size_t> out;
  for (size_t p = lower.find(word); p != std::string::npos; p = lower.find(word, p + 1)) out.push_back(p + word.size());
  return out;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  zol::scrub::resetForTest();
  std::vector<std::string> secrets;
  for (int i = 0; i < 4; i++) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    if (i == 3) {
      zol::scrub::RegisterURL(line);
      continue;
    }
    zol::scrub::Register(line);
    std::string t(zol::trimSpace(line));
    // A secret can only reappear next to a replacement when it shares the
    // marker's text; such secrets are left out of the check.
    if (t.size() >= 8 && t.find_first_of("[]") == std::string::npos && t != "redacted") secrets.push_back(t);
  }

  std::string out = zol::scrub::Text(in);
  for (const auto& s : secrets) FUZZ_CHECK(out.find(s) == std::string::npos, "secret %s survives", s.c_str());
  for (size_t p : after(out, "token=")) {
    bool hidden = p == out.size() || out.compare(p, 10, "[redacted]") == 0 ||
                  std::string_view("&\"'<> \t\n\r\f").find(out[p]) != std::string_view::npos;
    FUZZ_CHECK(hidden, "token value readable: %s", out.c_str());
  }
  for (size_t p : after(out, "authorization:")) {
    while (p < out.size() && space(out[p])) p++;
    FUZZ_CHECK(p == out.size() || out.compare(p, 10, "[redacted]") == 0, "authorization value readable: %s",
               out.c_str());
  }
  return 0;
}
