// The zone probe: which API origin this client should use.
#include "api/internal.h"
#include "base/strings.h"
#include "base/url.h"

namespace zol::api {
namespace {

bool zoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The string member of the probe reply, matched as a JSON decoder into a
// record does (exact name first, else any letter case). False on a wrong type.
bool member(const Value& obj, std::string_view name, std::string* out) {
  // An exact match ends the search even if another spelling was seen before it; without one, the
  // first case-insensitive match in key order is used.
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members()) {
    if (k == name) {
      found = &v;
      break;
    }
    if (!found && equalFoldASCII(k, name)) found = &v;
  }
  // Missing and null count as success and leave *out as it was. An absent "api" therefore fails
  // later, in NormalizeAPIBase.
  if (!found || found->kind() == Value::Null) return true;
  if (found->kind() != Value::String) return false;
  *out = found->text();
  return true;
}

}  // namespace

Result<Zone> ProbeZone(const Context& parent, const http::Client* hc, std::string_view base) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(3));
  // hc may be null, in which case default limits are used. The changes go into a copy, so the
  // caller's client keeps its own timeout and redirect settings.
  http::Limits lim = hc ? hc->limits() : NewHTTPClient(std::chrono::seconds(3)).limits();
  lim.timeout = std::chrono::seconds(3);
  // With no redirect followed, the answer can only come from the given base.
  lim.maxRedirects = 0;
  http::Client client = hc ? hc->with(lim) : http::Client(lim);

  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  http::Request req;
  req.url = b + "/zone";
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Accept", "application/json");
  req.maxBody = 4096;
  http::Outcome o = client.Do(ctx, req);
  if (!o.reply) {
    if (o.failure->kind == http::FailKind::BadURL) return failf("invalid api base url");
    return fail(netError(*o.failure));
  }
  const http::Response& r = *o.reply;
  if (r.status != 200) return failf("HTTP %d", r.status);
  std::optional<Value> obj;
  // After a body error obj stays empty, so the call ends with the same message as for text that is
  // not an object.
  if (!r.bodyError) obj = decodeObject(r.body);
  std::string zone, api;
  if (!obj || !member(*obj, "zone", &zone) || !member(*obj, "api", &api)) return failf("not a JSON object");
  auto norm = NormalizeAPIBase(api);
  if (!norm) return failf("invalid api");
  Zone z;
  z.Base = *norm;
  std::string_view t = trimSpace(zone);
  // The name is only a label: an empty one, one over 16 bytes or one with other characters becomes
  // "?" and does not fail the probe. The api address, by contrast, must be valid.
  bool ok = !t.empty() && t.size() <= 16;
  for (char c : t) ok = ok && zoneChar(c);
  z.Name = ok ? std::string(t) : "?";
  return z;
}

std::optional<std::string> NormalizeAPIBase(std::string_view text) {
  std::string_view t = trimSpace(text);
  auto u = parseURL(t);
  if (!u) return std::nullopt;
  // The raw text is searched for '?' as well, because a bare "?" at the end leaves the parsed
  // query empty.
  std::string_view beforeFragment = t.substr(0, t.find('#'));
  if (u->scheme != "https" || !u->opaque.empty() || !u->user.empty() || !u->rawQuery.empty() ||
      beforeFragment.find('?') != std::string_view::npos || !u->fragment.empty())
    return std::nullopt;
  if (u->host.empty() || u->hostname().empty()) return std::nullopt;
  // A user-info part, even an empty one ("https://@host"), is not an origin.
  std::string_view rest = beforeFragment.substr(beforeFragment.find("//") + 2);
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos) return std::nullopt;
  if (!u->path.empty() && u->path != "/") return std::nullopt;
  return "https://" + u->host;
}

// Text without a recognisable host comes back unchanged, so the caller gets something to show for
// any non-empty input.
std::string HostOf(std::string_view url) {
  auto u = parseURL(url);
  if (u && !u->host.empty()) return u->host;
  return std::string(url);
}

}  // namespace zol::api
