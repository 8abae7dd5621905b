// The scheduled-refresh record (profile_meta.json) as found on disk, in a
// private data directory: whatever it holds, a record that reads back has
// no negative time or count, writes back to the same record, gives a next
// attempt that is never negative (now, when the record lies after the
// clock) and a wait that does not overflow, and one more failure never
// wraps its counter.
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "runtime/runtime.h"
#include "store/store.h"

using namespace zol;

namespace {

std::string& tempDir() {
  static std::string d;
  return d;
}

const store::Store& dataDir() {
  static const store::Store s = [] {
    // On a RAM file system where there is one: the store syncs every write.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zol-fuzz-meta-XXXXXX" : "/tmp/zol-fuzz-meta-XXXXXX";
    const char* base = mkdtemp(tmpl.data());
    if (!base) std::abort();
    tempDir() = base;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tempDir(), ec);
    });
    store::SystemPaths sys;
    sys.MachineIDFiles = {};
    sys.RAMBases = {tempDir() + "/ram"};
    sys.TmpBase = tempDir() + "/tmp";
    auto st = store::Open(tempDir() + "/data", sys);
    if (!st) std::abort();
    return *st;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const store::Store& st = dataDir();
  std::ofstream(st.Path("profile_meta.json"), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), std::streamsize(size));
  auto m = st.LoadProfileMeta();
  if (!m) return 0;
  FUZZ_CHECK(m->DownloadedAt >= 0 && m->UpdateInterval >= 0 && m->FailingSince >= 0 && m->FailedAt >= 0 &&
                 m->Failures >= 0,
             "a negative time or count was read");

  const int64_t nows[] = {0, 1'700'000'000, runtime::ClockNow(), INT64_MAX / 2};
  const int64_t everies[] = {0, 60, 43200, INT64_MAX};
  for (int64_t now : nows) {
    for (int64_t every : everies) {
      auto next = runtime::NextRefreshAt(*m, runtime::Schedule{every, "flag"}, now);
      FUZZ_CHECK(next.has_value() == (every > 0), "a schedule without a next attempt, or the reverse");
      if (!next) continue;
      FUZZ_CHECK(*next >= 0, "next attempt %lld is negative", (long long)*next);
      int64_t at = m->Failures > 0 ? m->FailedAt : m->DownloadedAt;
      if (at > now) FUZZ_CHECK(*next == now, "a record after the clock is not due now");
      else FUZZ_CHECK(*next >= at, "next attempt before the record");
      FUZZ_CHECK(runtime::RealUntil(*next).count() >= 0, "negative wait");
    }
  }

  auto saved = st.SaveProfileMeta(*m);
  FUZZ_CHECK(saved, "a record read does not write: %s", saved.error().message().c_str());
  auto again = st.LoadProfileMeta();
  FUZZ_CHECK(again && *again == *m, "the record written does not read back the same");

  runtime::Notes notes;
  store::Store copy = st;
  runtime::Runtime rt(copy, nullptr, notes);
  rt.RecordRefreshFailure(Error::New("down"));
  auto failed = st.LoadProfileMeta();
  FUZZ_CHECK(failed, "a recorded failure does not read back");
  FUZZ_CHECK(failed->Failures == (m->Failures == INT_MAX ? INT_MAX : m->Failures + 1),
             "failures %d after %d", failed->Failures, m->Failures);
  return 0;
}
