// The device as the sign-in calls name it.
#include <unistd.h>


#include "api/internal.h"
#include "base/file.h"
#include "base/quote.h"
#include "base/strings.h"

namespace zol::api {
namespace {

// The words of s joined by single spaces.
std::string fields(std::string_view s) {
  std::string out, word;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = decodeRune(s, i, &n);
    // A one-byte U+FFFD stands for a byte that did not decode, since the real character takes
    // three bytes in UTF-8. Such a byte stays in the word and never splits it.
    if (isSpaceRune(r) && !(r == 0xFFFD && n == 1)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(s.substr(i, n));
    }
    i += n;
  }
  // The last word has no space after it to flush it, so it is added here.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Matching is by substring, so a longer text such as "To Be Filled By O.E.M." is turned down too.
bool meaningfulModel(std::string_view model) {
  std::string m = toLowerASCII(model);
  if (m.empty()) return false;
  for (const char* p : {"default string", "to be filled", "o.e.m", "not specified", "system product name",
                        "not applicable"})
    if (m.find(p) != std::string::npos) return false;
  return true;
}

// Unlike the model test this compares whole names: "openwrt" is refused, "openwrt-attic" is kept.
bool meaningfulHost(std::string_view host, std::string_view platform) {
  std::string h = toLowerASCII(host);
  if (h.empty()) return false;
  for (const char* p : {"lede", "qwrt", "(none)", "openwrt", "istoreos", "localhost", "immortalwrt"})
    if (h == p) return false;
  return h != toLowerASCII(platform);
}

}  // namespace

std::string composeDeviceName(std::string_view platform, std::string_view model, std::string_view host,
                              std::string_view arch) {
  std::string m = fields(model);
  std::string h(trimSpace(host));
  // The model wins, then the host name, then the architecture. Platform "OpenWrt" with no model,
  // host "OpenWrt" and arch "aarch64" gives "OpenWrt · aarch64".
  std::string suffix = meaningfulModel(m) ? m : meaningfulHost(h, platform) ? h : std::string(arch);
  std::string name(platform);
  if (!suffix.empty()) name += " \u00b7 " + suffix;
  if (runeCount(name) <= 64) return name;
  // Whole code points are copied, so the cut at 64 cannot split a multi-byte character.
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 64 && i < name.size(); n++) {
    size_t len;
    decodeRune(name, i, &len);
    out.append(name, i, len);
    i += len;
  }
  return out;
}

std::string DeviceName() {
  std::string platform = PlatformName();
  std::string model;
  if (platform == "OpenWrt") {
    (void)readWholeFile("/tmp/sysinfo/model", model);  // no model file: no model in the name
  }
  char host[256] = {0};
  // The buffer is zeroed and one byte is held back, because gethostname may leave a truncated name
  // unterminated. On failure the empty host makes the name fall back to the architecture.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  return composeDeviceName(platform, model, host, ArchLabel());
}

Device ThisDevice(std::string_view id) { return Device{std::string(id), DeviceName(), DevicePlatform()}; }

}  // namespace zol::api
