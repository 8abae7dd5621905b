// NodesDelay runs its tests on worker threads: these cases are also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "base/url.h"
#include "ctl/ctl.h"
#include "fakeserver.h"

namespace zol::ctl {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::HttpReply;
using testing::HttpRequest;
using testing::jsonReply;

// The proxy name of a delay request target "/proxies/NAME/delay?...".
std::string delayName(const std::string& target) {
  std::string seg = target.substr(9, target.find("/delay?") - 9);
  return *pathUnescape(seg);
}

TEST(NodesDelay, MixOfAnsweringAndFailingNamesTwelveAtATime) {
  // Requests wait until twelve are in flight (or a second has passed), so
  // the number of workers shows in the peak.
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0, peak = 0;
  FakeServer srv([&](const HttpRequest& r) {
    std::string name = delayName(r.target);
    {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      cv.wait_for(lk, 1s, [&] { return peak >= DelayWorkers; });
    }
    HttpReply rep;
    if (name.rfind("ok", 0) == 0) {
      rep = jsonReply(200, "{\"delay\":" + name.substr(2) + "}");
    } else if (name.rfind("slow", 0) == 0) {
      rep = jsonReply(504, R"({"message":"Timeout"})");
    } else {
      rep = jsonReply(200, R"({"delay":0})");
    }
    std::lock_guard lk(mu);
    inFlight--;
    return rep;
  });

  std::vector<std::string> names = {"DIRECT", "REJECT"};
  std::map<std::string, int> want;
  for (int i = 1; i <= 20; i++) {
    names.push_back("ok" + std::to_string(i * 10));
    want["ok" + std::to_string(i * 10)] = i * 10;
    names.push_back("slow" + std::to_string(i));
    names.push_back("zero" + std::to_string(i));
  }
  auto got = Client::NewAt(srv.port(), "s").NodesDelay(Context::Background(), names, "http://t/", 5000);
  EXPECT_EQ(got, want);
  EXPECT_EQ(peak, DelayWorkers);

  std::set<std::string> asked;
  for (const auto& r : srv.requests()) asked.insert(delayName(r.target));
  EXPECT_EQ(asked.size(), 60u);
  EXPECT_EQ(asked.count("DIRECT") + asked.count("REJECT"), 0u);
}

TEST(NodesDelay, OnlyDirectAndRejectTestsNothingElse) {
  FakeServer srv([](const HttpRequest&) { return jsonReply(200, R"({"delay":5})"); });
  auto got = Client::NewAt(srv.port(), "s").NodesDelay(Context::Background(), {"DIRECT", "A", "REJECT"},
                                                        "http://t/", 5000);
  EXPECT_EQ(got, (std::map<std::string, int>{{"A", 5}}));
  ASSERT_EQ(srv.requests().size(), 1u);
}

TEST(NodesDelay, ContextEndStopsHandingOutNames) {
  // Every test hangs: only the first twelve names are ever handed out, and
  // the call returns soon after the context ends, with nothing measured.
  FakeServer srv([](const HttpRequest&) {
    HttpReply r = jsonReply(200, R"({"delay":1})");
    r.delayMs = 20000;
    return r;
  });
  std::vector<std::string> names;
  for (int i = 0; i < 50; i++) names.push_back("n" + std::to_string(i));
  auto ctx = Context::Background().WithTimeout(300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto got = Client::NewAt(srv.port(), "s").NodesDelay(ctx, names, "http://t/", 5000);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(got.empty());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_LE(srv.requests().size(), size_t(DelayWorkers));

  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  FakeServer quiet([](const HttpRequest&) { return jsonReply(200, R"({"delay":1})"); });
  EXPECT_TRUE(Client::NewAt(quiet.port(), "s").NodesDelay(cancelled, names, "http://t/", 5000).empty());
  EXPECT_TRUE(quiet.requests().empty());
}

}  // namespace
}  // namespace zol::ctl
