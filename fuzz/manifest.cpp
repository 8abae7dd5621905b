// The version manifest reader and version ordering. Input: the running
// version, a newline, then the manifest. Compare must be an order (reflexive,
// antisymmetric); a release found newer must pass the checks the reader
// promises (normal-form http(s) address, clean notes).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/quote.h"
#include "check.h"
#include "update/update.h"

using namespace zol::update;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view current = in.substr(0, nl);
  std::string_view manifest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  // Version ordering on the first line and on the first line of the manifest.
  std::string_view other = manifest.substr(0, manifest.find('\n'));
  int ab = Compare(current, other), ba = Compare(other, current);
  FUZZ_CHECK(ab == -ba, "Compare is not antisymmetric: %d %d", ab, ba);
  FUZZ_CHECK(Compare(current, current) == 0, "Compare(v, v) != 0");
  FUZZ_CHECK(IsRelease(current) == parse(current).has_value(), "IsRelease disagrees with parse");

  for (std::string_view platform : {"linux", "openwrt", "merlin"}) {
    auto r = Evaluate(manifest, platform, current);
    if (!r || !*r) continue;
    const Info& info = **r;
    FUZZ_CHECK(Compare(info.Version, current) == 1, "offered %s, not newer than %.*s", info.Version.c_str(),
               int(current.size()), current.data());
    FUZZ_CHECK(info.URL.starts_with("https://") || info.URL.starts_with("http://"), "download url %s",
               info.URL.c_str());
    for (size_t i = 0; i < info.Notes.size();) {
      size_t n;
      char32_t c = zol::decodeRune(info.Notes, i, &n);
      FUZZ_CHECK(c == '\n' || c == '\t' || (c >= 32 && c != 127 && !(c >= 128 && c <= 159)),
                 "control character U+%04X kept in the notes", unsigned(c));
      i += n;
    }
  }
  FUZZ_CHECK(zol::runeCount(sanitizeNotes(manifest)) <= 2001, "notes longer than 2000 code points");
  return 0;
}
