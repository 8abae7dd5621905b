// The stand-in service as a program, for demonstrations and manual runs:
//
//   standin-service --scenario FILE [--port N] [--dir DIR] [--ready-file FILE]
//
// FILE is a JSON scenario:
//   {"accounts": [{"email": "a@example.com", "password": "pw", "two_factor": "verify",
//                  "totp": "123456", "recovery": ["r-1"], "new_device_email": true,
//                  "email_code": "246810", "token": "...", "subscribe_url": "...",
//                  "u": 0, "d": 0, "transfer_enable": 0, "expired_at": 0, "profile": "proxies: ..."}],
//    "overrides": [{"method": "POST", "path": "/api/v1/portal/auth/login", "times": 1,
//                   "status": 429, "body": "{...}", "content_type": "text/html", "headers": {},
//                   "delay_ms": 0, "body_bytes": 0, "chunk_delay_ms": 0, "reset": false}],
//    "zone": {"zone": "eu", "api": "https://..."}, "manifest": {...}, "max_attempts": 5,
//    "segments": {"passport": "portal", "user": "access"}}
//
// The CA certificate goes to DIR/ca.pem (a temporary directory when not
// given). Once listening, the ready file receives {"port","base","ca"}. Each
// e-mailed code is printed on standard output. SIGINT or SIGTERM stops it.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "service.h"

using nlohmann::json;
using namespace zol::standin;

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Account accountOf(const json& j) {
  Account a;
  a.email = j.value("email", "");
  a.password = j.value("password", "");
  a.twoFactor = j.value("two_factor", "");
  a.totp = j.value("totp", a.totp);
  a.recovery = j.value("recovery", std::vector<std::string>{});
  a.newDeviceEmail = j.value("new_device_email", false);
  a.emailCode = j.value("email_code", "");
  a.token = j.value("token", "");
  a.subscribeURL = j.value("subscribe_url", "");
  a.upload = j.value("u", int64_t(0));
  a.download = j.value("d", int64_t(0));
  a.transferEnable = j.value("transfer_enable", int64_t(0));
  a.expiredAt = j.value("expired_at", int64_t(0));
  a.profile = j.value("profile", a.profile);
  return a;
}

Override overrideOf(const json& j) {
  Override o;
  o.method = j.value("method", "");
  o.path = j.value("path", "");
  o.times = j.value("times", -1);
  o.status = j.value("status", 200);
  o.body = j.contains("body") && !j["body"].is_string() ? j["body"].dump() : j.value("body", "");
  o.contentType = j.value("content_type", o.contentType);
  o.headers = j.value("headers", std::map<std::string, std::string>{});
  o.delayMs = j.value("delay_ms", 0);
  o.bodyBytes = j.value("body_bytes", size_t(0));
  o.chunkDelayMs = j.value("chunk_delay_ms", 0);
  o.reset = j.value("reset", false);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scenario, dir, ready;
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--scenario") scenario = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--dir") dir = next();
    else if (a == "--ready-file") ready = next();
    else {
      std::fprintf(stderr, "usage: %s --scenario FILE [--port N] [--dir DIR] [--ready-file FILE]\n", argv[0]);
      return 2;
    }
  }
  json sc = json::object();
  if (!scenario.empty()) {
    sc = json::parse(readAll(scenario), nullptr, false);
    if (!sc.is_object()) {
      std::fprintf(stderr, "standin-service: %s is not a JSON object\n", scenario.c_str());
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  try {
    Service svc(dir);
    if (sc.contains("segments"))
      svc.setSegments(sc["segments"].value("passport", "portal"), sc["segments"].value("user", "access"));
    for (const auto& a : sc.value("accounts", json::array())) svc.addAccount(accountOf(a));
    for (const auto& o : sc.value("overrides", json::array())) svc.addOverride(overrideOf(o));
    if (sc.contains("zone")) svc.setZone(sc["zone"].value("zone", "test"), sc["zone"].value("api", ""));
    if (sc.contains("manifest")) svc.setManifest(sc["manifest"].dump());
    if (sc.contains("max_attempts")) svc.setMaxAttempts(sc["max_attempts"].get<int>());
    svc.printMails(true);
    if (!svc.start(port)) {
      std::fprintf(stderr, "standin-service: cannot listen on 127.0.0.1:%d\n", port);
      return 1;
    }
    json info{{"port", svc.port()}, {"base", svc.base()}, {"ca", svc.caFile()}};
    if (!ready.empty()) {
      std::string tmp = ready + ".tmp";
      std::ofstream(tmp) << info.dump() << "\n";
      std::rename(tmp.c_str(), ready.c_str());
    }
    std::printf("listening on %s (CA %s)\n", svc.base().c_str(), svc.caFile().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    svc.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "standin-service: %s\n", e.what());
    return 1;
  }
  return 0;
}
