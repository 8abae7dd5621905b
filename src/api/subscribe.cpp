// The subscription: its URL and counters, opening it, downloading the profile.
#include "api/internal.h"
#include "base/strings.h"
#include "base/url.h"
#include "scrub/scrub.h"

namespace zol::api {

Result<SubscribeInfo> Client::GetSubscribe(const Context& ctx, std::string_view auth) {
  auto reply = requestJSON(ctx, "GET", path(SegUser, "getSubscribe"), nullptr, auth);
  if (!reply) return fail(reply.error());
  // Read directly and not through dataOf, which would fall back to the top level when "data" is
  // missing.
  const Value& d = (*reply)["data"];
  if (!d.isObject()) return fail(apiError(0, "unexpected getSubscribe response"));
  SubscribeInfo info;
  const Value& u = d["subscribe_url"];
  if (u.kind() != Value::Absent && u.kind() != Value::Null && u.kind() != Value::String)
    return fail(apiError(0, "subscribe_url in getSubscribe response is not a string"));
  info.URL = str(u);
  if (info.URL.empty()) return fail(apiError(0, "no subscribe_url in response"));
  // Registered ahead of the remaining checks, so the address is already known to the redaction if
  // one of them fails.
  scrub::RegisterURL(info.URL);
  // Stored with the credentials and fetched by every start: only a web
  // address will do.
  auto parsed = parseURL(trimSpace(info.URL));
  std::string scheme = parsed ? toLowerASCII(parsed->scheme) : "";
  if (!parsed || (scheme != "http" && scheme != "https") || parsed->host.empty())
    return fail(apiError(0, "subscribe_url in getSubscribe response is not an http or https URL"));
  // The counters are optional: a missing or unreadable one becomes 0 and does not fail the call.
  info.Upload = toInt64(d["u"]);
  info.Download = toInt64(d["d"]);
  info.TransferEnable = toInt64(d["transfer_enable"]);
  info.ExpiredAt = toInt64(d["expired_at"]);
  return info;
}

Result<void> Client::OpenSubscribe(const Context& ctx, std::string_view auth) {
  auto reply = requestJSON(ctx, "POST", path(SegUser, "openSubscribe"), nullptr, auth);
  if (!reply) return fail(reply.error());
  return {};
}

namespace {

// The URL with "flag=tags" in its query, leaving the rest of it as it was.
std::string withTagsFlag(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view head = raw.substr(0, hash);
  std::string_view frag = hash == std::string_view::npos ? std::string_view() : raw.substr(hash);
  size_t q = head.find('?');
  std::string_view query = q == std::string_view::npos ? std::string_view() : head.substr(q + 1);
  // A query that already carries the flag is returned untouched, so repeated calls do not add it
  // twice.
  if (query.find("flag=tags") != std::string_view::npos) return std::string(raw);
  std::string out(head);
  if (q == std::string_view::npos)
    out += "?flag=tags";
  else if (query.empty())
    out += "flag=tags";
  else
    out += "&flag=tags";
  return out + std::string(frag);
}

// A whole non-negative decimal integer that fits, else none.
std::optional<int64_t> wholeNumber(std::string_view s) {
  // Eighteen digits make at most 999999999999999999, below the int64_t limit of about 9.2e18, so
  // the loop needs no overflow check. Signs and points fail the digit test.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// The value is in whole hours, from 1 to 8760 (365 days): "24" gives 86400 seconds, while "0" and
// "1.5" give none.
std::optional<std::chrono::seconds> ParseUpdateInterval(std::string_view value) {
  auto hours = wholeNumber(trimSpace(value));
  if (!hours || *hours < 1 || *hours > 8760) return std::nullopt;
  return std::chrono::hours(*hours);
}

// Parts without '=' and unknown keys are skipped, and keys match in any letter case. "upload=10;
// Total=x" sets Upload to 10 and leaves the other three empty.
UserInfo ParseUserInfo(std::string_view value) {
  UserInfo out;
  bool seen[4] = {false, false, false, false};
  std::optional<int64_t>* slots[4] = {&out.Upload, &out.Download, &out.Total, &out.Expire};
  static constexpr std::string_view keys[4] = {"upload", "download", "total", "expire"};
  for (const std::string& whole : splitString(value, ";")) {
    std::string_view part = whole;
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = toLowerASCII(trimSpace(part.substr(0, eq)));
    for (int i = 0; i < 4; i++) {
      if (key != keys[i] || seen[i]) continue;
      // Marked before the number is read, so the first occurrence counts even when malformed:
      // "total=x; total=5" leaves Total empty.
      seen[i] = true;
      *slots[i] = wholeNumber(trimSpace(part.substr(eq + 1)));
    }
  }
  return out;
}

Result<std::string> Client::DownloadProfile(const Context& ctx, std::string_view rawURL, bool tags,
                                            const std::function<void(size_t)>& progress) {
  // An empty proxy text is passed, and of the resulting Profile only the body is kept.
  auto p = DownloadProfileWith(ctx, rawURL, tags, progress, "");
  if (!p) return fail(p.error());
  return std::move(p->Body);
}

Result<Profile> Client::DownloadProfileWith(const Context& ctx, std::string_view rawURL, bool tags,
                                            const std::function<void(size_t)>& progress, const std::string& proxy) {
  std::string_view trimmed = trimSpace(rawURL);
  auto u = parseURL(trimmed);
  // A relative address can parse too, so scheme and host are both required before a request is
  // built.
  if (!u || u->scheme.empty() || u->host.empty()) return fail(apiError(0, "invalid subscribe url"));
  http::Request req;
  req.url = tags ? withTagsFlag(trimmed) : std::string(trimmed);
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Accept", "text/yaml, application/yaml, */*");
  req.maxBody = kMaxReply;
  req.progress = progress;
  req.proxy = proxy;
  // These are the two headers looked up after the download; a header read there has to be named
  // here as well.
  req.keepHeaders = {"profile-update-interval", "subscription-userinfo"};
  http::Outcome o = hc_.Do(ctx, req);
  if (!o.reply) {
    // The failure is read only when there is no reply. A bad URL gets the same text as the check
    // above, so both cases look alike to the caller.
    if (o.failure->kind == http::FailKind::BadURL) return fail(apiError(0, "invalid subscribe url"));
    return fail(netError(*o.failure));
  }
  http::Response& r = *o.reply;
  // Size and transfer errors are tested before the content, because a partial body could still
  // contain "proxies" and pass for a whole profile.
  if (r.truncated) return fail(apiError(0, "profile larger than " + http::sizeText(kMaxReply)));
  if (r.bodyError) return fail(netError(*r.bodyError));
  if (r.status < 200 || r.status > 299 || trimSpace(r.body).empty())
    return fail(apiError(r.status, zol::sprintf("subscription download failed (HTTP %d)", r.status)));
  // A plain text search, not a YAML parse: it turns away things like an HTML page sent with status
  // 200, but does not prove the profile valid.
  if (r.body.find("proxies") == std::string::npos)
    return fail(apiError(r.status, "subscription content is not a clash config"));
  Profile p;
  // Both headers are optional, and a malformed interval leaves UpdateInterval empty without
  // failing the download.
  if (auto v = r.header("profile-update-interval")) p.UpdateInterval = ParseUpdateInterval(*v);
  if (auto v = r.header("subscription-userinfo")) p.Info = ParseUserInfo(*v);
  // Moved last, since the checks above still read the body.
  p.Body = std::move(r.body);
  return p;
}

}  // namespace zol::api
