// The public health operations on the brand's controller port: these take
// the "fixed_ports" lock that the end-to-end tests take too.
#include "brand/brand.h"
#include "standin.h"
#include "store/store.h"

namespace zol::core {
namespace {

using namespace std::chrono_literals;

TEST(FixedPort, HealthAndRunningSecretOnTheControllerPort) {
  ASSERT_TRUE(ControllerHeldByOther()) << "something already listens on the controller port";
  test::Standin s(brand::ControllerPort());
  auto st = store::Open(s.data);
  ASSERT_TRUE(st);
  s.secret = *st->NewControllerSecret();
  s.writeConfig(s.yaml(1, 2));
  ASSERT_TRUE(s.start());
  auto r = WaitHealthy(Context::Background().WithTimeout(10s), s.proc->Pid(), s.secret, &s.proc->Done());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(Healthy(s.proc->Pid(), s.secret));
  EXPECT_TRUE(probe(s.secret));
  EXPECT_FALSE(probe("wrong"));
  ASSERT_TRUE(st->Write(CorePidFile, std::to_string(s.proc->Pid()) + "\n"));
  EXPECT_EQ(RunningSecret(*st), s.secret);

  // Our own core holds the port: seen from no process of ours, it is held.
  auto held = ControllerHeldByOther();
  ASSERT_FALSE(held);
  EXPECT_TRUE(is(held.error(), errControllerHeld));
  EXPECT_EQ(held.error().message(), "controller port " + std::to_string(brand::ControllerPort()) +
                                        " is held by another process (stop it, or kill a stale mihomo)");
  ASSERT_TRUE(s.proc->Stop());
  EXPECT_EQ(RunningSecret(*st), "");
  EXPECT_TRUE(ControllerHeldByOther());
}

}  // namespace
}  // namespace zol::core
