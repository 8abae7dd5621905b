// The refresh schedule: the --refresh-every value, where the interval comes
// from, the backoff, and when the next attempt is due.
#include <gtest/gtest.h>
#include <utime.h>

#include "runtime/runtime.h"
#include "tempdir.h"

namespace zol::runtime {
namespace {

TEST(RefreshEvery, Values) {
  const int64_t off = store::State::RefreshOff;
  const std::string garbage = "(a duration such as 90m, 12h or 1h30m; off or 0 for none)";
  struct Case {
    const char* text;
    int64_t want;     // when accepted
    std::string err;  // a part of the refusal; "" when accepted
  } cases[] = {
      {"90m", 5400, ""},
      {"12h", 43200, ""},
      {"1h30m", 5400, ""},
      {" 2h ", 7200, ""},
      {"1.5h", 5400, ""},
      {"1m", 60, ""},
      {"61s", 61, ""},
      {"3600000ms", 3600, ""},
      {"off", off, ""},
      {"0", off, ""},
      {"0s", off, ""},
      {"auto", 0, ""},
      {"59s", 0, "--refresh-every \"59s\" is too short: the minimum is 1m"},
      {"500ms", 0, "the minimum is 1m"},
      {"", 0, garbage},
      {"12", 0, garbage},
      {"h", 0, garbage},
      {"-1h", 0, garbage},
      {"1d", 0, garbage},
      {"1h30", 0, garbage},
      {"soon", 0, garbage},
      {"OFF", 0, garbage},
      {"3000000h", 0, garbage},  // beyond the range of a duration
      {"2562047h", 2562047LL * 3600, ""},                // just inside it
      {"99999999999999999999h", 0, garbage},              // beyond 64 bits before the unit
      {"1.333333333333333333h", 4799, ""},                // 18 fraction digits, exact
      {"0.5h30m", 3600, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRefreshEvery(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << c.text << ": " << got.error().message();
    }
  }
}

TEST(RefreshEvery, IsKeptLikeTheMode) {
  store::State st;
  st.RefreshEvery = 7200;
  RunFlags keep;
  ASSERT_TRUE(ApplyRunFlags(st, keep));
  EXPECT_EQ(st.RefreshEvery, 7200);
  RunFlags bad;
  bad.RefreshEvery = "30s";
  EXPECT_FALSE(ApplyRunFlags(st, bad));
  EXPECT_EQ(st.RefreshEvery, 7200);
  RunFlags off;
  off.RefreshEvery = "off";
  ASSERT_TRUE(ApplyRunFlags(st, off));
  EXPECT_EQ(st.RefreshEvery, store::State::RefreshOff);
}

TEST(Schedule, SourceBackoffAndNextAttempt) {
  const int64_t t0 = 1'700'000'000;
  struct Case {
    const char* name;
    int64_t flag;          // State::RefreshEvery
    int64_t header;        // ProfileMeta::UpdateInterval
    int failures;          // with the last failure at t0 + 100
    int64_t wantEvery;     // 0: no schedule
    const char* wantSource;
    int64_t wantNext;      // after t0 (the download); -1: none
  } cases[] = {
      {"no schedule", 0, 0, 0, 0, "", -1},
      {"the host's interval", 0, 43200, 0, 43200, "subscription", 43200},
      {"the flag wins over the host", 5400, 43200, 0, 5400, "flag", 5400},
      {"off ignores the host", store::State::RefreshOff, 43200, 0, 0, "", -1},
      {"a first failure waits 5 min, whatever the interval", 60, 0, 1, 60, "flag", 100 + 300},
      {"then 10 min", 0, 3600, 2, 3600, "subscription", 100 + 600},
      {"then 20 min", 43200, 0, 3, 43200, "flag", 100 + 1200},
      {"then 40 min", 43200, 0, 4, 43200, "flag", 100 + 2400},
      {"then at most an hour", 43200, 0, 5, 43200, "flag", 100 + 3600},
      {"and an hour from then on", 43200, 0, 40, 43200, "flag", 100 + 3600},
      {"failures without a schedule", store::State::RefreshOff, 0, 3, 0, "", -1},
  };
  zol::testing::TempDir tmp("zol-schedule");
  auto st = store::Open(tmp.file("data"));
  ASSERT_TRUE(st) << st.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::State state;
    state.RefreshEvery = c.flag;
    store::ProfileMeta m;
    m.DownloadedAt = t0;
    m.UpdateInterval = c.header;
    m.Failures = c.failures;
    m.FailedAt = c.failures ? t0 + 100 : 0;
    ASSERT_TRUE(st->SaveProfileMeta(m));
    ProfileStatus p = LoadProfileStatus(*st, state);
    EXPECT_EQ(p.meta, m);
    EXPECT_EQ(p.schedule.every, c.wantEvery);
    EXPECT_EQ(p.schedule.source, c.wantSource);
    EXPECT_EQ(p.nextAt, c.wantNext < 0 ? std::nullopt : std::optional<int64_t>(t0 + c.wantNext));
  }
}

// A cache written before downloads were recorded counts from its file's time.
TEST(Schedule, AnUnrecordedDownloadCountsFromTheCacheFile) {
  zol::testing::TempDir tmp("zol-schedule");
  auto st = store::Open(tmp.file("data"));
  ASSERT_TRUE(st);
  store::State state;
  state.RefreshEvery = 3600;
  EXPECT_EQ(LoadProfileStatus(*st, state).nextAt, std::optional<int64_t>(3600));  // nothing ever downloaded: due
  tmp.put("data/profile.enc", "x", 0600);
  struct utimbuf u{1'700'000'000, 1'700'000'000};
  ASSERT_EQ(::utime(st->Path("profile.enc").c_str(), &u), 0);
  ProfileStatus p = LoadProfileStatus(*st, state);
  EXPECT_EQ(p.meta.DownloadedAt, 1'700'000'000);
  EXPECT_EQ(p.nextAt, std::optional<int64_t>(1'700'003'600));
}

// The clock of a router: it boots in the past, is corrected, is stepped
// back again. A record later than the clock makes the attempt due at once,
// never when the clock passes the record again; a record in the past keeps
// its interval or backoff.
TEST(Schedule, AClockSteppedBackMakesTheAttemptDueNow) {
  const int64_t t0 = 1'700'000'000;
  const Schedule hourly{3600, "flag"};
  store::ProfileMeta downloaded;
  downloaded.DownloadedAt = t0;
  store::ProfileMeta failing = downloaded;
  failing.Failures = 2;
  failing.FailedAt = t0 + 500;
  struct Step {
    const char* name;
    const store::ProfileMeta& meta;
    int64_t now;   // the test clock, in the order the rows run
    int64_t want;  // NextRefreshAt
  } steps[] = {
      {"just downloaded", downloaded, t0 + 10, t0 + 3600},
      {"a day back", downloaded, t0 - 86400, t0 - 86400},
      {"a second after the record", downloaded, t0 + 1, t0 + 3600},
      {"back by a second", downloaded, t0 - 1, t0 - 1},
      {"years forward", downloaded, t0 + 86400 * 700, t0 + 3600},
      {"failing, clock on", failing, t0 + 600, t0 + 500 + 600},
      {"failing, clock back before the failure", failing, t0 + 400, t0 + 400},
      {"failing, clock back before the download", failing, t0 - 3600, t0 - 3600},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(NextRefreshAt(s.meta, hourly, s.now), std::optional<int64_t>(s.want)) << s.name;
    EXPECT_EQ(NextRefreshAt(s.meta, Schedule{}, s.now), std::nullopt) << s.name;
  }
}

// Numbers of a damaged or hostile record: no sum leaves the range, no
// counter wraps, nothing before the epoch counts.
TEST(Schedule, OutOfRangeRecordsNeitherOverflowNorWrap) {
  zol::testing::TempDir tmp("zol-schedule");
  auto st = store::Open(tmp.file("data"));
  ASSERT_TRUE(st);
  const std::string max = "9223372036854775807", min = "-9223372036854775808";
  struct Case {
    const char* name;
    std::string json;
    int64_t flag;  // State::RefreshEvery
  } cases[] = {
      {"a download at the end of time", R"({"downloaded_at": )" + max + "}", 3600},
      {"an interval of forever", R"({"downloaded_at": 1700000000, "update_interval": )" + max + "}", 0},
      {"a failure at the end of time", R"({"downloaded_at": 1700000000, "failures": 3, "failed_at": )" + max + "}",
       3600},
      {"times before the epoch", R"({"downloaded_at": )" + min + R"(, "failures": 1, "failed_at": )" + min + "}",
       3600},
      {"a negative interval and count", R"({"downloaded_at": 1700000000, "update_interval": -5, "failures": -3})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tmp.put("data/profile_meta.json", c.json, 0600);
    store::State state;
    state.RefreshEvery = c.flag;
    ProfileStatus p = LoadProfileStatus(*st, state);
    EXPECT_GE(p.meta.DownloadedAt, 0);
    EXPECT_GE(p.meta.FailedAt, 0);
    EXPECT_GE(p.meta.UpdateInterval, 0);
    EXPECT_GE(p.meta.Failures, 0);
    if (p.nextAt) {
      EXPECT_GE(*p.nextAt, 0);
      EXPECT_LE(RealUntil(*p.nextAt), std::chrono::milliseconds(int64_t(366) * 86400 * 1000));
    }
  }
  EXPECT_NEAR(double(RealUntil(INT64_MAX).count()) / 1000 / 86400, 365, 1);

  // One failure more than the counter holds: it stays at its largest, and
  // so does the backoff.
  tmp.put("data/profile_meta.json", R"({"downloaded_at": 1700000000, "failures": 2147483647})", 0600);
  Notes notes;
  Runtime rt(*st, nullptr, notes);
  rt.RecordRefreshFailure(Error::New("down"));
  auto m = st->LoadProfileMeta();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Failures, 2147483647);
  EXPECT_EQ(RefreshBackoff(m->Failures), 3600);
}

TEST(Schedule, SpanText) {
  struct Case {
    int64_t secs;
    const char* want;
  } cases[] = {{-5, "0s"},      {45, "45s"},      {60, "1m"},         {3599, "59m"}, {3600, "1h"},
               {11520, "3h12m"}, {86399, "23h59m"}, {90000, "1d1h"}, {172800, "2d"}};
  for (const auto& c : cases) EXPECT_EQ(SpanText(c.secs), c.want) << c.secs;
}

}  // namespace
}  // namespace zol::runtime
