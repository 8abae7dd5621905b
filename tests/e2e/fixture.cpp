#include "fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace zol::e2e {

std::string standinCore() { return ZOL_STANDIN_CORE; }

const std::vector<std::string> kUnsetVars = {
    "SSL_CERT_DIR", "SSL_CERT_FILE", "XDG_CONFIG_HOME", "http_proxy",       "https_proxy",  "HTTP_PROXY",
    "HTTPS_PROXY",  "all_proxy",     "ALL_PROXY",       "no_proxy",         "NO_PROXY",     "ZOL_SEG_PASSPORT",
    "ZOL_SEG_USER", "LD_DEBUG",      "LD_PRELOAD",       "GOMEMLIMIT",
    // The desktop session: no run sets the caller's desktop proxy or signals its bus.
    "XDG_CURRENT_DESKTOP", "KDE_SESSION_VERSION", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
};

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string errLines(const Outcome& r) {
  std::string out;
  for (size_t pos = 0; pos < r.err.size();) {
    size_t nl = r.err.find('\n', pos);
    // The newline stays with its line, and a last line without one ends at the end of the text, so
    // the kept lines join up unchanged.
    size_t end = nl == std::string::npos ? r.err.size() : nl + 1;
    std::string_view line(r.err.data() + pos, end - pos);
    if (!line.starts_with("api: zone probe")) out += line;
    pos = end;
  }
  return out;
}

Sandbox::Sandbox() {
  ::mkdir(tmp.file("home").c_str(), 0700);
  opts.env = {{"HOME", tmp.file("home")}, {"ZOL_DATA_DIR", data()}, {"ZOL_CORE", standinCore()}};
  opts.unset = kUnsetVars;
}

Outcome Sandbox::zol(const std::vector<std::string>& args, const std::string& in) {
  RunOpts o = opts;
  o.stdinData = in;
  return zolWith(o, args);
}

Outcome Sandbox::zolWith(const RunOpts& o, const std::vector<std::string>& args) {
  Outcome r = run(args, o);
  printed += r.out + r.err;
  return r;
}

void Sandbox::switches(const nlohmann::json& j) const { writeFile(dataFile("standin-core.json"), j.dump()); }

std::vector<nlohmann::json> Sandbox::coreRequests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dataFile("standin-core.requests.jsonl"));
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(nlohmann::json::parse(l));
  return out;
}

void Sandbox::clearCoreRequests() const { std::ofstream(dataFile("standin-core.requests.jsonl"), std::ios::trunc); }

// atol() yields 0 for text that does not begin with a number, so an empty text reads as no core.
pid_t Sandbox::corePid() const { return pid_t(std::atol(readFile(dataFile("mihomo.pid")).c_str())); }

std::string Sandbox::coreConfig() const {
  std::string cmd = readFile("/proc/" + std::to_string(corePid()) + "/cmdline");
  // The length is passed because the text begins with a NUL, where a plain C string would end.
  // /proc separates arguments by NUL, so this matches a whole argument -f only.
  const std::string flag = std::string("\0-f\0", 4);
  size_t at = cmd.find(flag);
  if (at == std::string::npos) return "";
  size_t from = at + flag.size();
  return cmd.substr(from, cmd.find('\0', from) - from);
}

nlohmann::json Sandbox::coreEnv() const {
  std::string text = readFile(dataFile("standin-core.env.json"));
  return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
}

void Fixture::SetUp() {
  ASSERT_TRUE(svc.start());
  opts.env["ZOL_API_BASE"] = svc.base();
  opts.env["SSL_CERT_FILE"] = svc.caFile();
}

void Fixture::TearDown() {
  if (coreMayRun) zol({"down"});
}

Outcome Fixture::signIn(const std::string& email, const std::vector<std::string>& extra, const std::string& pw) {
  std::vector<std::string> args{"login", "--email", email, "--password-stdin"};
  args.insert(args.end(), extra.begin(), extra.end());
  return zol(args, pw + "\n");
}

void Fixture::login(const std::string& email) {
  // The ASSERT leaves login() alone; the calling test goes on unless it checks for a fatal
  // failure.
  Outcome r = signIn(email);
  ASSERT_EQ(r.code, 0) << r.err;
}

void Fixture::startCore(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"up", "--no-proxy"};
  args.insert(args.end(), extra.begin(), extra.end());
  coreMayRun = true;  // stop whatever a failed start may have left
  Outcome r;
  for (int i = 0; i < 60; i++) {
    r = zol(args);
    // Only a held port is worth waiting for: 60 tries with 500 ms between them. Success or another
    // error ends the loop at once.
    if (r.code == 0 || r.err.find("is held") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(r.code, 0) << r.err << r.out;
}

}  // namespace zol::e2e
