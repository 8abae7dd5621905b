// The secrets audit: one session from sign-in with an e-mailed code to a
// refused reload, with servers that echo what they were sent. Afterwards no
// sign-in token, ticket, password, code, subscription URL, controller
// secret or landing credential appears in anything printed or in any plain
// file the client keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.h"

namespace zol::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kNodePass = "node-pass-4b1d2c3e";
const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: " + kNodePass + "}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01]}\n"
    "rules:\n"
    "  - MATCH,Proxy\n";

class SecretsAudit : public Fixture {
 protected:
  // Plain (not encrypted) files the client keeps: the data directory and the
  // user's RAM directory. Left out: the stand-in core's own records, and the
  // two files whose purpose is to hold the controller secret for the core.
  std::map<std::string, std::string> plainFiles() const {
    std::map<std::string, std::string> out;
    std::string ram = "/dev/shm/zol-" + std::to_string(::geteuid());
    for (const std::string& dir : {data(), ram}) {
      if (!fs::exists(dir)) continue;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::string n = e.path().filename().string();
        if (n.ends_with(".enc") || n.starts_with("standin-core.") || n == "controller_secret" ||
            n == "runtime.yaml")
          continue;
        out[e.path().string()] = readFile(e.path().string());
      }
    }
    return out;
  }
};

TEST_F(SecretsAudit, NothingSecretIsPrintedOrStoredInPlainText) {
  const std::string email = "audit@example.com", password = "audit-password-5150", code = "90441723";
  const std::string token = "tok-audit-1f2e3d4c5b6a79880011";
  const std::string subPath = "/sub/audit-subscription-path-77";
  const std::string subToken = "audit-subtoken-31415926";
  const std::string subURL = svc.base() + subPath + "?token=" + subToken;
  svc.addAccount({.email = email,
                  .password = password,
                  .newDeviceEmail = true,
                  .emailCode = code,
                  .token = token,
                  .subscribeURL = subURL,
                  .profile = kProfile});
  const std::string user = "/api/v1/access/";

  // Sign-in: e-mail and password, then the mailed code (a mistyped one first).
  Outcome first = zol({"login", "--email", email, "--password-stdin"}, password + "\n");
  ASSERT_EQ(first.code, 3) << first.err;
  Outcome refused = zol({"login", "--code", "11112222"});
  EXPECT_EQ(refused.code, 1) << refused.err;
  Outcome done = zol({"login", "--code", code});
  ASSERT_EQ(done.code, 0) << done.err;
  std::string ticket;
  for (const auto& r : svc.requests()) {
    json b = json::parse(r.body, nullptr, false);
    if (b.is_object() && b.contains("ticket") && b["ticket"].is_string()) ticket = b["ticket"];
  }
  ASSERT_FALSE(ticket.empty());

  // The account calls and the subscription answer with the request echoed.
  svc.addOverride({.path = user + "getSubscribe", .times = 1, .status = 500,
                   .body = json{{"message", "no subscription for token " + token + " at " + subURL}}.dump()});
  svc.addOverride({.path = subPath, .times = 1, .status = 403,
                   .body = "forbidden: " + subURL + " (token " + subToken + ")"});
  zol({"refresh"});
  zol({"refresh"});

  // Up, a landing node with its own password, and a reload the core refuses
  // quoting the whole configuration.
  ASSERT_NO_FATAL_FAILURE(startCore());
  const std::string secret = readFile(dataFile("controller_secret")).substr(0, 32);
  ASSERT_EQ(secret.size(), 32u);
  const std::string landingPass = "landing-pass-8c7b6a59", landingUser = "landing-user-13579";
  writeFile(tmp.file("landing.yaml"), "type: socks5\nserver: 198.51.100.7\nport: 1080\nusername: " + landingUser +
                                          "\npassword: " + landingPass + "\n");
  ASSERT_EQ(zol({"landing", "add", "--name", "Home", "--yaml-file", tmp.file("landing.yaml")}).code, 0);
  switches({{"refuseReload", true}, {"echoRefusedConfig", true}});
  Outcome bad = zol({"landing", "add", "--name", "Work", "--yaml-file", tmp.file("landing.yaml")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("(change reverted)"), std::string::npos) << bad.err;
  switches(json::object());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"status"}, {"status", "--json"}, {"node", "list", "--json"}, {"landing", "list"}, {"landing", "list", "--json"},
           {"rule", "list"}, {"conns"}, {"down"}})
    zol(args);
  coreMayRun = false;

  struct Secret {
    const char* what;
    std::string value;
  };
  const Secret secrets[] = {
      {"sign-in token", token},         {"ticket", ticket},
      {"password", password},           {"e-mailed code", code},
      {"subscription URL", subURL},     {"subscription path", subPath.substr(5)},
      {"subscription token", subToken}, {"controller secret", secret},
      {"landing password", landingPass}, {"landing user", landingUser},
  };
  auto files = plainFiles();
  EXPECT_FALSE(files.empty());
  for (const auto& s : secrets) {
    EXPECT_EQ(printed.find(s.value), std::string::npos) << s.what << " printed:\n" << printed;
    for (const auto& [path, content] : files)
      EXPECT_EQ(content.find(s.value), std::string::npos) << s.what << " in " << path;
  }
  std::printf("secrets audit: %zu secrets, %zu bytes printed, %zu plain files checked\n", std::size(secrets),
              printed.size(), files.size());
}

}  // namespace
}  // namespace zol::e2e
