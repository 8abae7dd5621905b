// The refresh schedule: its clock, the --refresh-every value, where the
// interval comes from, the backoff after failures, and when the next
// attempt is due.
#include <sys/stat.h>

#include <cstdlib>

#include "base/file.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "runtime/runtime.h"

namespace zol::runtime {

namespace {

int64_t realMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The test clock's start (ms) and speed; speed 1 when it is off.
struct TestClock {
  int64_t startMs = 0;
  int64_t speed = 1;
};

const TestClock& testClock() {
  static const TestClock c = [] {
    TestClock t;
    if (!brand::TestBuild()) return t;
    const char* v = std::getenv(brand::Env("TEST_CLOCK").c_str());
    if (!v) return t;
    std::string_view s = trimSpace(v);
    size_t colon = s.find(':');
    if (colon == std::string_view::npos) return t;
    char* end = nullptr;
    std::string start(s.substr(0, colon)), speed(s.substr(colon + 1));
    long long st = std::strtoll(start.c_str(), &end, 10);
    if (start.empty() || *end) return t;
    long long sp = std::strtoll(speed.c_str(), &end, 10);
    if (speed.empty() || *end) return t;
    // Only ever faster than the system clock: a start in the future or a
    // speed below 1 would make it run behind.
    if (sp < 1 || sp > 3600 || st < 0 || st * 1000 > realMs()) return t;
    t.startMs = st * 1000;
    t.speed = sp;
    return t;
  }();
  return c;
}

// In the test build, ZOL_TEST_CLOCK_SHIFT names a file whose number of
// seconds (negative too) is added to the clock at every look: a test steps
// the clock back or forward while the program runs.
int64_t shiftMs() {
  if (!brand::TestBuild()) return 0;
  static const std::string path = [] {
    const char* v = std::getenv(brand::Env("TEST_CLOCK_SHIFT").c_str());
    return std::string(v ? v : "");
  }();
  if (path.empty()) return 0;
  std::string text;
  if (!readWholeFile(path, text)) return 0;
  std::string t(trimSpace(text));
  char* end = nullptr;
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (t.empty() || *end || v < -(int64_t(1) << 40) || v > (int64_t(1) << 40)) return 0;
  return v * 1000;
}

int64_t clockMs() {
  const TestClock& c = testClock();
  int64_t real = realMs();
  if (c.speed == 1) return real + shiftMs();
  return c.startMs + (real - c.startMs) * c.speed + shiftMs();
}

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// One "number unit" element of a duration, added to ns (nanoseconds);
// false when the text does not start with one or the sum leaves 64 bits.
// (No 128-bit integers: 32-bit targets have none.)
bool durationElement(std::string_view& s, uint64_t& ns) {
  size_t i = 0;
  uint64_t whole = 0, frac = 0, scale = 1;
  bool digits = false, over = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    over |= __builtin_mul_overflow(whole, uint64_t(10), &whole);
    over |= __builtin_add_overflow(whole, uint64_t(s[i++] - '0'), &whole);
    digits = true;
  }
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (scale < 1000000000000000000ULL) {
        frac = frac * 10 + uint64_t(s[i] - '0');
        scale *= 10;
      }
      i++;
      digits = true;
    }
  }
  if (!digits || over) return false;
  size_t u = i;
  while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
  std::string_view unit = s.substr(i, u - i);
  uint64_t per = 0;
  if (unit == "ns") per = 1;
  else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") per = 1000;
  else if (unit == "ms") per = 1000000;
  else if (unit == "s") per = 1000000000;
  else if (unit == "m") per = 60ULL * 1000000000;
  else if (unit == "h") per = 3600ULL * 1000000000;
  else return false;
  // frac * per / scale exactly: the common powers of ten go first, then
  // the quotient and the remainder apart, so that nothing overflows.
  uint64_t fp = per, fs = scale;
  while (fs > 1 && fp % 10 == 0) fp /= 10, fs /= 10;
  uint64_t part = (frac / fs) * fp + (frac % fs) * fp / fs;
  uint64_t v;
  if (__builtin_mul_overflow(whole, per, &v) || __builtin_add_overflow(v, part, &v) ||
      __builtin_add_overflow(ns, v, &ns))
    return false;
  s.remove_prefix(u);
  return true;
}

std::string badEvery(std::string_view text) {
  return sprintf("invalid --refresh-every %q (a duration such as 90m, 12h or 1h30m; off or 0 for none)", text);
}

}  // namespace

int64_t ClockNow() { return clockMs() / 1000; }

std::chrono::milliseconds RealUntil(int64_t t) {
  // Far beyond any wait (a saturated time): a year is as good as forever.
  constexpr int64_t kYear = int64_t(365) * 86400;
  int64_t now = clockMs() / 1000;
  if (t > now && t - now > kYear) t = satAdd(now, kYear);
  int64_t left = t * 1000 - clockMs();
  if (left <= 0) return std::chrono::milliseconds(0);
  int64_t speed = testClock().speed;
  return std::chrono::milliseconds((left + speed - 1) / speed);
}

Result<int64_t> ParseRefreshEvery(std::string_view text) {
  std::string_view s = trimSpace(text);
  if (s == "off" || s == "0") return store::State::RefreshOff;
  if (s == "auto") return int64_t(0);
  std::string_view rest = s;
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return failf("%s", badEvery(text));
  uint64_t ns = 0;
  while (!rest.empty()) {
    if (!durationElement(rest, ns)) return failf("%s", badEvery(text));
    // The range of a Go duration.
    if (ns > uint64_t(INT64_MAX)) return failf("%s", badEvery(text));
  }
  if (ns == 0) return store::State::RefreshOff;
  int64_t secs = int64_t(ns / 1000000000);
  if (secs < kMinRefreshEvery)
    return failf("--refresh-every %q is too short: the minimum is %s", text, SpanText(kMinRefreshEvery));
  return secs;
}

Schedule RefreshSchedule(const store::State& state, const store::ProfileMeta& meta) {
  if (state.RefreshEvery > 0) return {std::max(state.RefreshEvery, kMinRefreshEvery), "flag"};
  if (state.RefreshEvery == store::State::RefreshOff) return {};
  if (meta.UpdateInterval > 0) return {std::max(meta.UpdateInterval, kMinRefreshEvery), "subscription"};
  return {};
}

int64_t RefreshBackoff(int failures) {
  if (failures <= 0) return 0;
  if (failures > 5) return 3600;
  return std::min<int64_t>(int64_t(300) << (failures - 1), 3600);
}

std::optional<int64_t> NextRefreshAt(const store::ProfileMeta& m, const Schedule& s, int64_t now) {
  if (s.every <= 0) return std::nullopt;
  // A record later than now means the clock was stepped back since it was
  // made (a router that boots in the past and is corrected later, or the
  // reverse): it no longer tells how long ago that was, so the attempt is
  // due now rather than when the clock passes the record again.
  int64_t at = m.Failures > 0 ? m.FailedAt : m.DownloadedAt;
  if (at > now) return now;
  return satAdd(at, m.Failures > 0 ? RefreshBackoff(m.Failures) : s.every);
}

ProfileStatus LoadProfileStatus(const store::Store& st, const store::State& state) {
  ProfileStatus p;
  p.meta = st.LoadProfileMeta().value_or(store::ProfileMeta{});
  // A cache from before downloads were recorded: its file's time.
  struct stat sb;
  if (p.meta.DownloadedAt == 0 && ::stat(st.Path("profile.enc").c_str(), &sb) == 0 && sb.st_mtime > 0)
    p.meta.DownloadedAt = sb.st_mtime;
  p.schedule = RefreshSchedule(state, p.meta);
  p.nextAt = NextRefreshAt(p.meta, p.schedule, ClockNow());
  return p;
}

std::string SpanText(int64_t secs) {
  if (secs < 0) secs = 0;
  if (secs < 60) return sprintf("%ds", secs);
  if (secs < 3600) return sprintf("%dm", secs / 60);
  if (secs < 86400) {
    int64_t h = secs / 3600, m = secs % 3600 / 60;
    return m ? sprintf("%dh%dm", h, m) : sprintf("%dh", h);
  }
  int64_t d = secs / 86400, h = secs % 86400 / 3600;
  return h ? sprintf("%dd%dh", d, h) : sprintf("%dd", d);
}

}  // namespace zol::runtime
