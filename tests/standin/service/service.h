// The stand-in service: a real HTTPS server on 127.0.0.1 that answers like
// the service does as far as the client relies on it — the zone probe, the
// sign-in calls with two-step and e-mailed codes, the account calls, the
// subscription profiles and the version manifest. A throw-away CA and a
// server certificate for 127.0.0.1 are made when it is created; clients
// trust it through SSL_CERT_FILE=caFile().
//
// Each test scripts it: accounts, overrides that answer a path with a fixed
// status and body (optionally slowly, hugely, or by resetting the
// connection), expired tickets; and reads back every request it received.
// Test code only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zol::standin {

struct Account {
  std::string email;
  std::string password;
  std::string twoFactor;               // "": none; "verify": authenticator code; "setup": not set up yet
  std::string totp = "123456";         // the authenticator code accepted
  std::vector<std::string> recovery;   // recovery codes, each accepted once
  bool newDeviceEmail = false;         // untrusted devices must confirm an e-mailed code
  std::string emailCode;               // fixed e-mail code; random 6 digits when empty
  std::string token;                   // auth value handed out; random when empty
  std::string subscribeURL;            // made from the server's base when empty
  int64_t upload = 0, download = 0, transferEnable = 0, expiredAt = 0;
  std::string profile = "proxies:\n  - {name: a, type: ss, server: 192.0.2.1, port: 443}\n";
  std::map<std::string, std::string> profileHeaders;  // sent with the profile
};

// A scripted answer for one path, checked before the service's own logic.
struct Override {
  std::string method;          // "" for any
  std::string path;            // exact path, without query
  int times = -1;              // number of requests it answers; -1: every one
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  int delayMs = 0;             // wait before answering
  size_t bodyBytes = 0;        // answer with a generated body of this size instead of body
  int chunkDelayMs = 0;        // pause between 64 KiB chunks of a generated body
  bool reset = false;          // reset the connection instead of answering
};

struct Recorded {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Mail {
  std::string to;
  std::string code;
};

class Service {
 public:
  // Makes the CA and the certificate in dir (a fresh temporary directory when empty).
  explicit Service(std::string dir = "");
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Listens on 127.0.0.1:port (0: any free port). False when it cannot.
  bool start(int port = 0);
  void stop();

  int port() const;
  std::string base() const;    // "https://127.0.0.1:PORT"
  std::string caFile() const;  // PEM of the CA

  void setSegments(std::string passport, std::string user);
  void addAccount(Account a);
  void addOverride(Override o);
  // The profile (and its reply headers) an account is served from now on.
  void setProfile(const std::string& email, std::string profile, std::map<std::string, std::string> headers = {});
  // The account's subscription URL (made when it has none yet).
  std::string subscribeURL(const std::string& email) const;
  void clearOverrides();
  // The zone probe's answer (status 200 with {"zone","api"}); api defaults to base().
  void setZone(std::string zone, std::string api);
  // The version manifest served at /version.json.
  void setManifest(std::string body);
  // Every outstanding verification ticket becomes invalid.
  void expireTickets();
  // Wrong codes accepted per ticket before it answers 429.
  void setMaxAttempts(int n);

  std::vector<Recorded> requests() const;
  size_t count(const std::string& path) const;
  void clearRequests();
  std::vector<Mail> mails() const;
  std::string lastCode(const std::string& email) const;
  std::string tokenOf(const std::string& email) const;
  bool trusted(const std::string& email, const std::string& deviceID) const;

  // Print each e-mailed code on standard output (the standalone server).
  void printMails(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> p_;
};

// A port on 127.0.0.1 that refuses connections (nothing listens there).
int refusedPort();

// A listener on 127.0.0.1 in front of another port: each accepted connection
// (numbered from 1) is either reset at once or forwarded byte for byte to
// 127.0.0.1:forwardPort. By default every connection is reset.
class Gate {
 public:
  explicit Gate(std::function<bool(int n)> reset = nullptr, int forwardPort = 0);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  void loop();
  std::function<bool(int)> reset_;
  int forward_ = 0;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
};

}  // namespace zol::standin
