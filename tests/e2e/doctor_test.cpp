// doctor through the built client: a signed-in machine with our core up,
// then the same machine with the desktop proxy left stranded.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"

namespace zol::e2e {
namespace {

using nlohmann::json;

const char* kProfile =
    "proxies:\n"
    "  - {name: \"HK 01\", type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: pw}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class Doctor : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
    ASSERT_NO_FATAL_FAILURE(login());
  }
  // The line of one check.
  static std::string line(const std::string& out, const std::string& name) {
    for (const auto& l : lines(out))
      if (l.size() > 6 && l.compare(6, name.size() + 1, name + " ") == 0) return l;
    return "";
  }
};

TEST_F(Doctor, RunningCoreThenStrandedProxy) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  Outcome r = zol({"doctor"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(line(r.out, "core").rfind("ok    core            ", 0), 0u) << r.out;
  EXPECT_NE(line(r.out, "core").find("Mihomo Meta v1.19.0"), std::string::npos) << r.out;
  EXPECT_NE(line(r.out, "controller-port").find("port " + kControllerPort + " held by our core"), std::string::npos)
      << r.out;
  EXPECT_NE(line(r.out, "profile").find("downloaded 0 min ago"), std::string::npos) << r.out;
  // Nothing printed holds the controller secret.
  std::string secret = readFile(dataFile("controller_secret"));
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(r.out.find(secret.substr(0, 32)), std::string::npos);

  // The core dies while the stored state says the desktop proxy is ours.
  ASSERT_EQ(zol({"down"}).code, 0);
  coreMayRun = false;
  json st = json::parse(readFile(dataFile("state.json")));
  st["proxy_set"] = true;
  writeFile(dataFile("state.json"), st.dump());

  Outcome d = zol({"doctor"});
  EXPECT_EQ(d.code, 1) << d.out << d.err;
  EXPECT_EQ(d.err, "");
  std::string stranded = line(d.out, "desktop-proxy");
  EXPECT_EQ(stranded.rfind("fail  desktop-proxy", 0), 0u) << d.out;
  EXPECT_NE(stranded.find("run `zol-cli down`"), std::string::npos) << stranded;

  Outcome j = zol({"doctor", "--json"});
  EXPECT_EQ(j.code, 1);
  json doc = json::parse(j.out);
  EXPECT_FALSE(doc["ok"].get<bool>());
  bool seen = false;
  for (const auto& c : doc["checks"]) {
    EXPECT_TRUE(c.contains("name") && c.contains("level") && c.contains("found")) << c.dump();
    if (c["name"] == "desktop-proxy") {
      seen = true;
      EXPECT_EQ(c["level"], "fail");
      EXPECT_NE(c["fix"].get<std::string>().find("zol-cli down"), std::string::npos);
    }
  }
  EXPECT_TRUE(seen) << j.out;

  // status warns too and says how to repair it.
  Outcome s = zol({"status"});
  EXPECT_EQ(s.code, 0);
  EXPECT_NE(errLines(s).find("run `zol-cli down` to give it back"), std::string::npos) << s.err;
  EXPECT_TRUE(json::parse(zol({"--json", "status"}).out)["desktopProxyStranded"].get<bool>());
}

}  // namespace
}  // namespace zol::e2e
