/*
 * Fetches a JSON manifest, picks this platform's entry and reports a release when its version is
 * higher than the running one. Check does the network part and hands the body to Evaluate, which
 * needs no network and takes the platform and running version as arguments. Evaluate reads entries
 * into Entry, settles syntax and order through a pattern, parse and Compare, then fills an Info
 * from checked or cleaned text. Callers must keep three results apart: an error, an empty optional
 * for nothing newer, and an Info.
 */
#include "update/update.h"

#include <re2/re2.h>

#include <charconv>
#include <climits>
#include <cstdlib>

#include "api/identity.h"
#include "base/http.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/url.h"
#include "brand/brand.h"

namespace zol::update {
namespace {

// One platform's entry as read, neither trimmed nor checked; Evaluate does that for the entry it
// picks. The keys of urls stay in the manifest's own case and the lookup is exact, so "ARM64" does
// not answer for "arm64".
struct Entry {
  std::string version, url, notes, min;
  std::map<std::string, std::string> urls;
};

// Field names match without regard to case, as JSON readers commonly do;
// null leaves a field empty; any other type is an error.
bool readString(const ojson& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readEntry(const ojson& v, Entry& e) {
  // A null entry counts as an empty one: its missing version makes Evaluate report nothing newer
  // instead of an error.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Two spellings such as "URL" and "url" fill the same field, and the one visited last wins,
    // though a later null does not clear it. Unknown names are passed over without an error.
    std::string k = toLowerASCII(it.key());
    bool ok = true;
    if (k == "version") ok = readString(it.value(), e.version);
    else if (k == "url") ok = readString(it.value(), e.url);
    else if (k == "notes") ok = readString(it.value(), e.notes);
    else if (k == "min") ok = readString(it.value(), e.min);
    else if (k == "urls") {
      const ojson& m = it.value();
      if (m.is_null()) continue;
      if (!m.is_object()) return false;
      for (auto u = m.begin(); u != m.end(); ++u) {
        std::string s;
        if (!readString(u.value(), s)) return false;
        // A null address is stored as an empty string, which Evaluate skips in favour of the
        // entry's plain url.
        e.urls[u.key()] = s;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool validDownloadURL(const std::string& u, std::string* normal) {
  if (u.size() > 2048) return false;
  // The bytes must be unsigned: as a signed char, a byte of UTF-8 text would be negative and fail
  // as if it were a control character.
  for (unsigned char c : u)
    if (c < 33 || c == 127) return false;
  auto parsed = parseURL(u);
  if (!parsed) return false;
  if (parsed->scheme != "https" && parsed->scheme != "http") return false;
  if (parsed->host.empty()) return false;
  *normal = parsed->String();
  return true;
}

}  // namespace

std::string ManifestURL() {
  const char* env = std::getenv(brand::Env("UPDATE_URL").c_str());
  if (env) {
    // A value of nothing but white space counts as unset.
    std::string_view t = trimSpace(env);
    if (!t.empty()) return std::string(t);
  }
  return std::string(brand::DefaultManifestURL);
}

std::string PlatformKey() { return toLowerASCII(api::PlatformName()); }

std::string ArchKey() { return std::string(api::ArchLabel()); }

// Reads one to four dotted numbers and leaves the missing ones 0: "v1.4-rc1" is cut to "1.4" and
// gives {1, 4, 0, 0}. An empty part, as in "1..2" or "1.", or a fifth part gives nullopt.
std::optional<std::array<int32_t, 4>> parse(std::string_view v) {
  std::string_view t = trimSpace(v);
  if (!t.empty() && t[0] == 'v') t.remove_prefix(1);
  auto cut = t.find_first_of("-+ ");
  if (cut != std::string_view::npos) t = t.substr(0, cut);
  if (t.empty()) return std::nullopt;
  std::array<int32_t, 4> out{};
  size_t n = 0;
  while (true) {
    auto dot = t.find('.');
    std::string_view part = t.substr(0, dot);
    if (n == 4 || part.empty()) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    int32_t val = 0;
    auto r = std::from_chars(part.data(), part.data() + part.size(), val);
    // A part above 2147483647 is out of range for from_chars, so the whole version is refused
    // rather than wrapped.
    if (r.ec != std::errc() || r.ptr != part.data() + part.size()) return std::nullopt;
    out[n++] = val;
    if (dot == std::string_view::npos) break;
    t = t.substr(dot + 1);
  }
  return out;
}

// Text that does not parse ranks below any version and equal to other such text. Suffixes take no
// part: "1.2.0-rc1" equals "1.2.0", so neither counts as newer than the other.
int Compare(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  for (int i = 0; i < 4; i++) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] > (*pb)[i] ? 1 : -1;
  }
  return 0;
}

bool IsRelease(std::string_view v) { return parse(v).has_value(); }

std::string sanitizeNotes(std::string_view notes) {
  std::string kept;
  for (size_t i = 0; i < notes.size();) {
    size_t n;
    char32_t r = decodeRune(notes, i, &n);
    i += n;
    // Carriage returns go with the other control characters, which turns CRLF line ends into plain
    // newlines.
    if (r == '\n' || r == '\t' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159))) appendRune(kept, r);
  }
  std::string_view t = trimSpace(kept);
  if (runeCount(t) <= 2000) return std::string(t);
  size_t i = 0;
  // Walks 2000 code points to find the byte offset, so the cut cannot split a multi-byte
  // character.
  for (int c = 0; c < 2000; c++) {
    size_t n;
    decodeRune(t, i, &n);
    i += n;
  }
  return std::string(t.substr(0, i)) + "\u2026";
}

Result<std::optional<Info>> Check(const Context& ctx, std::string_view current) {
  if (!IsRelease(current)) return std::optional<Info>();
  http::Limits lim;
  lim.timeout = std::chrono::seconds(15);
  http::Client hc(lim);
  http::Request req;
  req.url = ManifestURL();
  req.headers = {{"User-Agent", api::UserAgent()}, {"Accept", "application/json"}};
  req.maxBody = kMaxManifestBytes;
  http::Outcome out = hc.Do(ctx, req);
  if (out.failure) {
    switch (out.failure->kind) {
      case http::FailKind::BadURL: return failf("invalid manifest url");
      case http::FailKind::Timeout: return failf("request timed out");
      default: return failf("network error: %v", out.failure->message);
    }
  }
  const http::Response& r = *out.reply;
  // Size comes before status, so an oversized error page is reported as too large, not by its HTTP
  // code.
  if (r.truncated) return failf("manifest larger than %s", http::sizeText(kMaxManifestBytes));
  if (r.bodyError) return failf("network error: %v", r.bodyError->message);
  if (r.status < 200 || r.status > 299) return failf("manifest HTTP %d", r.status);
  return Evaluate(r.body, PlatformKey(), current);
}

Result<std::optional<Info>> Evaluate(std::string_view manifest, std::string_view platform,
                                     std::string_view current) {
  auto doc = parseJSON(manifest);
  if (!doc || !(doc->is_object() || doc->is_null())) return failf("manifest is not valid JSON");
  Entry e;
  bool found = false;
  if (doc->is_object()) {
    // Every entry must have the right shape, not only this platform's.
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      Entry cur;
      if (!readEntry(it.value(), cur)) return failf("manifest is not valid JSON");
      if (it.key() == platform) {
        e = cur;
        found = true;
      }
    }
  }
  std::string v(trimSpace(e.version));
  if (!found || v.empty()) return std::optional<Info>();
  // Stricter than parse: at most six digits a part, so a version that matches also parses and
  // Compare sees real numbers below.
  static const RE2 syntax(R"(^v?\d{1,6}(\.\d{1,6}){0,3}([-+][0-9A-Za-z.-]{1,20})?$)");
  if (!RE2::FullMatch(v, syntax)) return failf("manifest version invalid");
  // A running version that does not parse would make every valid manifest version newer; Check
  // turns those away before it gets here.
  if (Compare(v, current) != 1) return std::optional<Info>();
  std::string u(trimSpace(e.url));
  if (auto it = e.urls.find(ArchKey()); it != e.urls.end()) {
    std::string_view a = trimSpace(it->second);
    if (!a.empty()) u = std::string(a);
  }
  Info info;
  if (!validDownloadURL(u, &info.URL)) return failf("manifest download url invalid");
  info.Version = v;
  info.Notes = sanitizeNotes(e.notes);
  std::string_view min = trimSpace(e.min);
  // With 1.4.0 running and a min of 1.5, Compare gives -1 and Force is set. A min that does not
  // parse ranks lowest and forces nothing.
  info.Force = !min.empty() && Compare(current, min) == -1;
  return std::optional<Info>(info);
}

}  // namespace zol::update
