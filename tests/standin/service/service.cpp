/*
 * Runs an HTTPS server on loopback that plays a sign-in and subscription service. Each request
 * goes through handle, which records it, lets the first matching override answer it, and otherwise
 * passes its JSON body to service. Sign-in leads from the password, through tickets where a second
 * step is needed, to a token that the user endpoints look up. Accounts, tickets, log and settings
 * are shared between the server's threads and the test's calls under one mutex. Gate is a separate
 * loopback listener that resets raw connections or forwards them to a port.
 */
#include "service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "certs.h"

namespace zol::standin {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // tolower is defined only for unsigned char values and EOF, hence the cast for bytes above 127.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Each byte becomes two characters, high half first, so 16 bytes give 32 characters and the byte
// 0x3f is written "3f".
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(bytes));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// n must not exceed 16, the size of the buffer. A byte of 137 gives the digit 7.
std::string randomDigits(int n) {
  std::string out;
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  for (int i = 0; i < n; i++) out += char('0' + b[i] % 10);
  return out;
}

std::string masked(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0) return "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

// One unfinished sign-in step. liveTicket compares kind, so a ticket from one step is refused at
// another. Tickets are built from positional braces, so the order of the fields matters; newTicket
// fills in expires.
struct Ticket {
  std::string email;
  std::string kind;  // "two_factor", "email" or "setup"
  std::string code;  // e-mail code
  std::string deviceID;
  Clock::time_point expires;
  int wrong = 0;
};

}  // namespace

struct Service::Impl {
  std::string dir;
  // Set when the constructor made the directory itself; only then does the destructor delete it.
  bool ownDir = false;
  std::unique_ptr<Certs> certs;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread thread;
  std::atomic<bool> loopDone{false};  // the server loop has returned
  int port = 0;

  // Guards the fields below. sendMail, newTicket, account, afterFirstFactor, liveTicket,
  // authorized, subscribeURL, service and wrongCode expect the caller to hold it, and must not
  // lock it again because std::mutex is not recursive.
  mutable std::mutex mu;
  // Lets stop cut short a handler that is sitting in pause.
  std::condition_variable cv;
  bool stopping = false;

  std::string segPassport = "portal", segUser = "access";
  std::map<std::string, Account> accounts;  // by lower-case e-mail
  std::vector<Override> overrides;
  std::map<std::string, Ticket> tickets;
  std::map<std::string, std::string> tokens;  // token -> e-mail
  // Pairs of lower-case e-mail and device ID; a pair found here spares that device the e-mailed
  // code.
  std::set<std::pair<std::string, std::string>> trustedDevices;
  std::vector<Recorded> log;
  std::vector<Mail> mails;
  std::string zone = "test", zoneAPI;
  std::string manifest;
  int maxAttempts = 5;
  bool printMails = false;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }

  // Waits up to ms, returning early when the server stops. Caller holds no lock.
  void pause(int ms) {
    std::unique_lock<std::mutex> l(mu);
    // The wait releases mu, so other requests go on meanwhile. The predicate filters spurious
    // wake-ups and returns at once if stopping was already set.
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return stopping; });
  }

  static void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static void message(httplib::Response& res, int status, const std::string& msg) {
    reply(res, status, json{{"message", msg}});
  }

  std::string sendMail(const std::string& email, const Account& a) {
    // A fixed code makes a run predictable; otherwise six random digits are used. Either way the
    // mail is kept, and lastCode reads it from there.
    std::string code = a.emailCode.empty() ? randomDigits(6) : a.emailCode;
    mails.push_back({email, code});
    if (printMails) {
      std::printf("mail to %s: your verification code is %s\n", email.c_str(), code.c_str());
      // Standard output is buffered when it goes to a pipe or file; the flush lets a reader see
      // the code at once.
      std::fflush(stdout);
    }
    return code;
  }

  std::string newTicket(Ticket t, int seconds) {
    std::string id = "tkt-" + randomHex(16);
    // The lifetime starts here, replacing whatever expiry the caller left in the braces.
    t.expires = Clock::now() + std::chrono::seconds(seconds);
    tickets[id] = std::move(t);
    return id;
  }

  // Looks up without creating, unlike accounts[...], so an unknown e-mail gives null and not an
  // empty account.
  Account* account(const std::string& email) {
    auto it = accounts.find(lower(email));
    return it == accounts.end() ? nullptr : &it->second;
  }

  // After the password (and any two-step code): a token, or an e-mailed code
  // when the device is new to an account that asks for one.
  json afterFirstFactor(const std::string& email, const std::string& deviceID) {
    // email must already be the lower-case key of an existing account. Login has just looked it
    // up, and the two-step call takes it from the ticket.
    Account& a = accounts[email];
    // Without a device ID the client cannot be recognised, so an account with newDeviceEmail set
    // asks it for a code every time.
    if (a.newDeviceEmail && (deviceID.empty() || !trustedDevices.count({email, deviceID}))) {
      Ticket t{email, "email", sendMail(email, a), deviceID, {}, 0};
      std::string id = newTicket(t, 600);
      return json{{"data",
                   {{"device_verify", "email"},
                    {"ticket", id},
                    {"email", masked(a.email)},
                    {"expires_in", 600},
                    {"resend_after", 60}}}};
    }
    // A fixed token is the same at each sign-in. Otherwise each sign-in adds a new one, and the
    // earlier ones keep working.
    std::string tok = a.token.empty() ? "tok-" + randomHex(24) : a.token;
    tokens[tok] = email;
    return json{{"data", {{"auth_data", tok}}}};
  }

  // The ticket of a verification call, or an answer already written to res.
  Ticket* liveTicket(const json& body, const char* kind, httplib::Response& res, std::string* id) {
    *id = body.value("ticket", "");
    auto it = tickets.find(*id);
    // Unknown, expired and wrong-step tickets get the same answer. A known ticket is also erased,
    // so even one presented at the wrong step forces a new sign-in.
    if (it == tickets.end() || it->second.kind != kind || Clock::now() > it->second.expires) {
      if (it != tickets.end()) tickets.erase(it);
      message(res, 400, "ticket expired or invalid, please sign in again");
      return nullptr;
    }
    // Points into the map and dies with the entry, so callers copy what they need before erasing
    // the ticket.
    return &it->second;
  }

  std::string* authorized(const httplib::Request& req, httplib::Response& res) {
    // The whole header value is taken as the token, with no scheme word in front. A missing header
    // reads as empty and ends in 401.
    std::string auth = req.get_header_value("Authorization");
    // An account's fixed token is always valid for it, however it was obtained.
    for (auto& [email, a] : accounts)
      if (!a.token.empty() && a.token == auth) tokens[auth] = email;
    auto it = tokens.find(auth);
    if (it == tokens.end() || auth.empty()) {
      message(res, 401, "unauthorized");
      return nullptr;
    }
    return &it->second;
  }

  std::string subscribeURL(const std::string& email) {
    Account& a = accounts[email];
    // Stored on first use, so that later calls and the /sub/ route see the same address. It
    // contains base(), so the port should be set by then.
    if (a.subscribeURL.empty()) a.subscribeURL = base() + "/sub/s" + randomHex(12) + "?token=" + randomHex(16);
    return a.subscribeURL;
  }

  void service(const httplib::Request& req, httplib::Response& res, const json& body) {
    const std::string api = "/api/v1/";
    // Built for each request, so setSegments takes effect on the next one. With the defaults,
    // login is "/api/v1/portal/auth/login".
    const std::string pp = api + segPassport + "/", up = api + segUser + "/";
    const std::string& p = req.path;
    if (p == "/zone" && req.method == "GET") {
      reply(res, 200, json{{"zone", zone}, {"api", zoneAPI.empty() ? base() : zoneAPI}});
    } else if (p == "/version.json" && req.method == "GET" && !manifest.empty()) {
      res.set_content(manifest, "application/json");
    } else if (p == pp + "auth/login" && req.method == "POST") {
      std::string email = lower(body.value("email", ""));
      Account* a = account(email);
      // An unknown e-mail and a wrong password get the same answer.
      if (!a || a->password != body.value("password", "")) return message(res, 400, "wrong email or password");
      std::string device = body.value("device_id", "");
      // Both two-factor modes end the call with a ticket good for 300 seconds in place of a token.
      if (a->twoFactor == "setup") {
        std::string id = newTicket({email, "setup", "", device, {}, 0}, 300);
        return reply(res, 200, json{{"data", {{"two_factor", "setup"}, {"ticket", id}}}});
      }
      if (a->twoFactor == "verify") {
        std::string id = newTicket({email, "two_factor", "", device, {}, 0}, 300);
        return reply(res, 200, json{{"data", {{"two_factor", "verify"}, {"ticket", id}}}});
      }
      reply(res, 200, afterFirstFactor(email, device));
    } else if (p == pp + "auth/twoFactor/verify" && req.method == "POST") {
      std::string id;
      Ticket* t = liveTicket(body, "two_factor", res, &id);
      if (!t) return;
      Account& a = accounts[t->email];
      std::string code = body.value("code", "");
      // The code may be the account's totp value or one of its recovery codes. A recovery code is
      // erased once used, so it works a single time.
      auto rc = std::find(a.recovery.begin(), a.recovery.end(), code);
      if (code != a.totp && rc == a.recovery.end()) return wrongCode(res, id, *t);
      if (rc != a.recovery.end()) a.recovery.erase(rc);
      // The e-mail is copied because the erase below destroys the ticket that t points to.
      std::string email = t->email, device = body.value("device_id", "");
      tickets.erase(id);
      reply(res, 200, afterFirstFactor(email, device));
    } else if (p == pp + "auth/deviceVerify" && req.method == "POST") {
      std::string id;
      Ticket* t = liveTicket(body, "email", res, &id);
      if (!t) return;
      if (body.value("code", "") != t->code) return wrongCode(res, id, *t);
      std::string email = t->email;
      tickets.erase(id);
      Account& a = accounts[email];
      std::string tok = a.token.empty() ? "tok-" + randomHex(24) : a.token;
      // This hands out a token but does not trust the device. Until device/trust is called, its
      // next sign-in is sent a code again.
      tokens[tok] = email;
      reply(res, 200, json{{"data", {{"auth_data", tok}}}});
    } else if (p == pp + "auth/deviceVerify/resend" && req.method == "POST") {
      std::string id;
      Ticket* t = liveTicket(body, "email", res, &id);
      if (!t) return;
      // The new code replaces the old one on the same ticket; its expiry and its count of wrong
      // tries carry on unchanged.
      t->code = sendMail(t->email, accounts[t->email]);
      reply(res, 200, json{{"data", {{"resend_after", 60}}}});
    } else if (p == up + "device/trust" && req.method == "POST") {
      std::string* email = authorized(req, res);
      if (!email) return;
      trustedDevices.insert({*email, body.value("device_id", "")});
      reply(res, 200, json{{"data", json::object()}});
    } else if (p == up + "getSubscribe" && req.method == "GET") {
      std::string* email = authorized(req, res);
      if (!email) return;
      Account& a = accounts[*email];
      reply(res, 200,
            json{{"data",
                  {{"subscribe_url", subscribeURL(*email)},
                   {"u", a.upload},
                   {"d", a.download},
                   {"transfer_enable", a.transferEnable},
                   {"expired_at", a.expiredAt}}}});
    } else if (p == up + "openSubscribe" && req.method == "POST") {
      if (!authorized(req, res)) return;
      reply(res, 200, json{{"data", json::object()}});
    } else if (p.rfind("/sub/", 0) == 0 && req.method == "GET") {
      for (auto& [email, a] : accounts) {
        if (a.subscribeURL.empty()) continue;
        // The URL's path, whatever host and port it names (a test may send
        // it through a gate or a proxy to this server).
        std::string sp = a.subscribeURL;
        size_t slash = sp.find('/', sp.find("://") == std::string::npos ? 0 : sp.find("://") + 3);
        sp = slash == std::string::npos ? "" : sp.substr(slash);
        // The query is dropped from the stored address because the request's path comes without
        // one.
        if (sp.substr(0, sp.find('?')) == p) {
          for (const auto& [k, v] : a.profileHeaders) res.set_header(k, v);
          res.set_content(a.profile, "text/yaml");
          return;
        }
      }
      res.status = 404;
      res.set_content("not found", "text/plain");
    } else {
      message(res, 404, "no such endpoint");
    }
  }

  void wrongCode(httplib::Response& res, const std::string& id, Ticket& t) {
    // With a limit of 5, the first four wrong codes answer 400 and the fifth erases the ticket and
    // answers 429. The erase ends the life of t, so nothing may use it afterwards.
    if (++t.wrong >= maxAttempts) {
      tickets.erase(id);
      return message(res, 429, "too many attempts, please sign in again");
    }
    message(res, 400, "invalid verification code");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded r{req.method, req.path, "", {}, req.body};
    // The path has already lost its query, so the query is taken from the raw target.
    if (auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) r.headers[lower(k)] = v;
    // A copy, so that mu can be released before scripted runs: that call may wait for long, and
    // pause locks mu itself.
    std::optional<Override> ov;
    {
      std::lock_guard<std::mutex> g(mu);
      log.push_back(r);
      for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        // An empty method matches any; the path must be equal. Overrides are tried in the order
        // they were added.
        if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
        ov = *it;
        // With times at 1 the entry serves one request and is removed. Zero or a negative number
        // never counts down, so the entry stays. The break that follows matters because erase
        // invalidates the iterator.
        if (it->times > 0 && --it->times == 0) overrides.erase(it);
        break;
      }
    }
    // Answered before the body is parsed, so an override also serves requests whose body is not
    // JSON.
    if (ov) return scripted(req, res, *ov);
    json body = json::object();
    if (!req.body.empty()) {
      body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) return message(res, 400, "request body is not a JSON object");
    }
    // Held for the whole call, so requests reach service one at a time.
    std::lock_guard<std::mutex> g(mu);
    // Reading a field of an unexpected type throws, for example a number given as "email"; that
    // becomes a 400 answer.
    try {
      service(req, res, body);
    } catch (const std::exception& e) {
      message(res, 400, std::string("bad request: ") + e.what());
    }
  }

  void scripted(const httplib::Request& req, httplib::Response& res, const Override& o) {
    if (o.delayMs > 0) pause(o.delayMs);
    if (o.reset) {
      int fd = req.ssl ? SSL_get_fd(req.ssl) : -1;
      if (fd >= 0) {
        // Linger switched on with zero seconds makes the later close abort the connection instead
        // of ending it in order.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd, SHUT_RDWR);
      }
      // The library still expects a finished response, though nothing can be sent once the socket
      // is shut down.
      res.status = 500;
      return;
    }
    res.status = o.status;
    for (const auto& [k, v] : o.headers) res.set_header(k, v);
    if (o.bodyBytes == 0) {
      res.set_content(o.body, o.contentType);
      return;
    }
    // Copied because the provider below runs after scripted has returned, when o no longer exists.
    size_t total = o.bodyBytes;
    int chunkDelay = o.chunkDelayMs;
    res.set_content_provider(total, o.contentType, [this, total, chunkDelay](size_t off, size_t, httplib::DataSink& sink) {
      // "proxies:" first, then comment lines, so the body passes as a profile.
      static const std::string head = "proxies:\n";
      std::string chunk;
      // At most 64 KiB at a time: a body of 100000 bytes goes out as 65536 and then 34464.
      size_t n = std::min<size_t>(64 * 1024, total - off);
      chunk.reserve(n);
      while (chunk.size() < n) {
        // The position counts from the start of the body, not of the chunk, so line breaks fall on
        // every 64th byte wherever the chunks are cut.
        size_t pos = off + chunk.size();
        if (pos < head.size())
          chunk += head[pos];
        else
          chunk += (pos % 64 == 63) ? '\n' : '#';
      }
      // The first chunk goes out at once; the delay lies between chunks.
      if (chunkDelay > 0 && off > 0) pause(chunkDelay);
      {
        std::lock_guard<std::mutex> g(mu);
        // Returning false aborts the transfer, so stop need not wait for the rest of a large body.
        if (stopping) return false;
      }
      return sink.write(chunk.data(), chunk.size());
    });
  }
};

Service::Service(std::string dir) : p_(std::make_unique<Impl>()) {
  if (dir.empty()) {
    // mkdtemp writes the final name over the X's, so it needs a writable array and not a literal.
    char tmpl[] = "/tmp/zol-standin-XXXXXX";
    dir = ::mkdtemp(tmpl);
    p_->ownDir = true;
  }
  p_->dir = dir;
  p_->certs = std::make_unique<Certs>(dir + "/ca.pem");
}

Service::~Service() {
  stop();
  if (p_->ownDir) {
    // With an error code a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(p_->dir, ec);
  }
}

bool Service::start(int port) {
  p_->svr = std::make_unique<httplib::SSLServer>(p_->certs->cert, p_->certs->key);
  if (!p_->svr->is_valid()) return false;
  auto h = [this](const httplib::Request& req, httplib::Response& res) { p_->handle(req, res); };
  // All paths of these four methods go to one handler; the routing itself is done in service.
  p_->svr->Get(".*", h).Post(".*", h).Put(".*", h).Delete(".*", h);
  p_->svr->set_keep_alive_max_count(1000);
  // Binding is done before the thread exists, so a failure can be returned to the caller and the
  // port is known when start returns. Port 0 takes any free one.
  if (port == 0) {
    p_->port = p_->svr->bind_to_any_port("127.0.0.1");
    if (p_->port <= 0) return false;
  } else {
    if (!p_->svr->bind_to_port("127.0.0.1", port)) return false;
    p_->port = port;
  }
  // These resets allow a start after an earlier stop. They must precede the thread, which sets
  // loopDone itself.
  p_->loopDone = false;
  {
    std::lock_guard<std::mutex> g(p_->mu);
    p_->stopping = false;
  }
  p_->thread = std::thread([this] {
    p_->svr->listen_after_bind();
    p_->loopDone = true;
  });
  return true;
}

void Service::stop() {
  // The server object is dropped at the end of a stop, so a second call, such as the destructor's
  // after an explicit stop, returns here.
  if (!p_->svr) return;
  {
    std::lock_guard<std::mutex> g(p_->mu);
    // Set under mu so that a handler about to wait in pause cannot miss the notification.
    p_->stopping = true;
  }
  p_->cv.notify_all();
  // The server's stop() does nothing until its loop has marked itself
  // running, and a loop that starts after such a stop waits in accept() for
  // good: ask once the loop runs, and wait until it has returned. A loop
  // that never returns ends the test program with a message instead of a
  // silent hang.
  if (p_->thread.joinable()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool asked = false;
    while (!p_->loopDone) {
      if (!asked && p_->svr->is_running()) {
        p_->svr->stop();
        asked = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "stand-in service: the server loop did not stop within 10 s\n");
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    p_->thread.join();
  }
  // Also reached when start failed before making a thread; then there is only the object to drop.
  p_->svr.reset();
}

int Service::port() const { return p_->port; }
std::string Service::base() const { return p_->base(); }
std::string Service::caFile() const { return p_->dir + "/ca.pem"; }

void Service::setSegments(std::string passport, std::string user) {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->segPassport = std::move(passport);
  p_->segUser = std::move(user);
}

void Service::addAccount(Account a) {
  std::lock_guard<std::mutex> g(p_->mu);
  // Taken before a is moved from. Adding the same e-mail again, in any letter case, replaces the
  // account.
  std::string key = lower(a.email);
  p_->accounts[key] = std::move(a);
}

void Service::addOverride(Override o) {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->overrides.push_back(std::move(o));
}

void Service::setProfile(const std::string& email, std::string profile,
                         std::map<std::string, std::string> headers) {
  std::lock_guard<std::mutex> g(p_->mu);
  Account& a = p_->accounts[lower(email)];
  a.profile = std::move(profile);
  a.profileHeaders = std::move(headers);
}

std::string Service::subscribeURL(const std::string& email) const {
  std::lock_guard<std::mutex> g(p_->mu);
  // This may create and store the address although the method is const, because constness does not
  // extend through p_.
  return p_->subscribeURL(lower(email));
}

void Service::clearOverrides() {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->overrides.clear();
}

void Service::setZone(std::string zone, std::string api) {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->zone = std::move(zone);
  p_->zoneAPI = std::move(api);
}

void Service::setManifest(std::string body) {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->manifest = std::move(body);
}

void Service::expireTickets() {
  std::lock_guard<std::mutex> g(p_->mu);
  // Dropping the tickets looks the same to a client as letting them run out, since liveTicket
  // answers both alike.
  p_->tickets.clear();
}

void Service::setMaxAttempts(int n) {
  std::lock_guard<std::mutex> g(p_->mu);
  // Applies to open tickets too, as wrongCode reads the limit at each wrong code.
  p_->maxAttempts = n;
}

std::vector<Recorded> Service::requests() const {
  std::lock_guard<std::mutex> g(p_->mu);
  // A copy, so the caller can go through it while the server keeps logging.
  return p_->log;
}

size_t Service::count(const std::string& path) const {
  std::lock_guard<std::mutex> g(p_->mu);
  size_t n = 0;
  // Requests answered by an override count as well, because handle logs before it looks for one.
  for (const auto& r : p_->log) n += r.path == path;
  return n;
}

void Service::clearRequests() {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->log.clear();
}

std::vector<Mail> Service::mails() const {
  std::lock_guard<std::mutex> g(p_->mu);
  return p_->mails;
}

std::string Service::lastCode(const std::string& email) const {
  std::lock_guard<std::mutex> g(p_->mu);
  // Searched from the newest mail back, so after a resend the latest code is found.
  for (auto it = p_->mails.rbegin(); it != p_->mails.rend(); ++it)
    if (lower(it->to) == lower(email)) return it->code;
  return "";
}

std::string Service::tokenOf(const std::string& email) const {
  std::lock_guard<std::mutex> g(p_->mu);
  // The map is ordered by token, so with several tokens for one e-mail this gives the one that
  // sorts first, not the latest.
  for (const auto& [tok, e] : p_->tokens)
    if (e == lower(email)) return tok;
  return "";
}

bool Service::trusted(const std::string& email, const std::string& deviceID) const {
  std::lock_guard<std::mutex> g(p_->mu);
  return p_->trustedDevices.count({lower(email), deviceID}) > 0;
}

void Service::printMails(bool on) {
  std::lock_guard<std::mutex> g(p_->mu);
  p_->printMails = on;
}

int refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the kernel chooses a free one and getsockname reads it back.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);  // bound, never listened: connections to it are refused
  return ntohs(a.sin_port);
}

namespace {

// On success the caller owns the descriptor and must close it; -1 means the connection failed.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes or the wake pipe fires.
void pipeBoth(int a, int b, int wake) {
  char buf[16384];
  while (true) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    // The wake byte is never read, so the pipe stays readable and a single write wakes every
    // thread that polls it.
    if (fds[2].revents) return;
    for (int i = 0; i < 2; i++) {
      // A hang-up or error also sets revents; the read then returns 0 or less and ends the copying
      // in both directions.
      if (!fds[i].revents) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < n;) {
        // write may take less than asked. If 10000 of 16384 bytes go out, the next round sends the
        // remaining 6384.
        ssize_t w = ::write(to, buf + off, size_t(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

}  // namespace

Gate::Gate(std::function<bool(int)> reset, int forwardPort) : reset_(std::move(reset)), forward_(forwardPort) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Without the pipe a thread could not be woken, so none is started and the destructor has none
  // to join.
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // The accept loop is the first entry and connection threads follow it; the destructor relies on
  // this order.
  threads_.emplace_back([this] { loop(); });
}

void Gate::loop() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Counts from 1, so a callback that returns true for 1 alone resets just the first connection.
    int n = ++accepted_;
    // Without a callback, or with no port to forward to, every connection is reset.
    if (!reset_ || reset_(n) || forward_ == 0) {
      // Let the client's first bytes arrive, then reset.
      pollfd in{c, POLLIN, 0};
      ::poll(&in, 1, 1000);
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      continue;
    }
    int up = connectLoopback(forward_);
    if (up < 0) {
      ::close(c);
      continue;
    }
    std::lock_guard<std::mutex> g(mu_);
    // Descriptors are captured by value because the loop's variables are gone by the next round.
    // The thread owns both sockets and closes them.
    threads_.emplace_back([c, up, w = wake_[0]] {
      pipeBoth(c, up, w);
      ::close(c);
      ::close(up);
    });
  }
}

Gate::~Gate() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  // The loop is joined first because it is what adds threads; afterwards the list is final. Taking
  // mu_ before this join could block a loop that is waiting for it.
  if (!threads_.empty()) threads_.front().join();
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 1; i < threads_.size(); i++) threads_[i].join();
  // Closed last, since the threads poll these descriptors until they are joined.
  for (int fd : {fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
}

}  // namespace zol::standin
