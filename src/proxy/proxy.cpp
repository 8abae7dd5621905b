/*
 * Reads and writes the desktop proxy keys by running the gsettings tool once per key and
 * collecting its output through a pipe. Values stay in the text form gsettings prints, quotes
 * included: Snapshot records them that way, PointsAt compares against the same form, and Restore
 * passes them back unchanged. A Snapshot has to be taken before Set to hold the user's own values.
 * Nothing is cached between calls, and keys are written one at a time, so their order matters.
 */
#include "proxy/proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/strings.h"

namespace zol::proxy {

const Error ErrNoGsettings = Error::Sentinel("gsettings not available");

namespace {

constexpr std::string_view kSchema = "org.gnome.system.proxy";

// The keys of Settings in the order Restore writes them: mode comes last, so
// the desktop switches back only once everything it points at is in place.
constexpr std::string_view kKeys[] = {"http.host",  "http.port",      "https.host",   "https.port",
                                      "socks.host", "socks.port",     "use-same-proxy", "ignore-hosts",
                                      "autoconfig-url", "mode"};

// "http.host" -> {"org.gnome.system.proxy.http", "host"}.
std::pair<std::string, std::string> schemaKey(std::string_view key) {
  auto dot = key.find('.');
  // A key without a dot, such as "mode", sits in the root schema itself.
  if (dot == std::string_view::npos) return {std::string(kSchema), std::string(key)};
  return {std::string(kSchema) + "." + std::string(key.substr(0, dot)), std::string(key.substr(dot + 1))};
}

// Runs gsettings with args and waits for it; its standard output and error
// together make the error text when it fails, and its standard output alone
// is stored in *out when given.
Result<void> run(const std::vector<std::string>& args, std::string* out = nullptr) {
  // Error messages name only the subcommand, schema and key, as in "gsettings set
  // org.gnome.system.proxy mode"; the value being written is left out.
  std::vector<std::string> head(args.begin(), args.begin() + std::min<size_t>(3, args.size()));
  auto failed = [&](std::string_view output, const std::string& errText) {
    std::string_view out = trimSpace(output);
    return failf("gsettings %s: %s", joinStrings(head, " "), out.empty() ? errText : std::string(out));
  };
  auto path = lookPath("gsettings");
  if (!path) return failed("", path.error().message());
  int p[2];
  // With O_CLOEXEC no other program started meanwhile inherits the pipe; a stray copy of the write
  // end would hold back end of file for the read loop.
  if (::pipe2(p, O_CLOEXEC) != 0) return failed("", errnoText(errno));
  SpawnOpts o;
  o.argv = {*path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  int devnull = -1;
  o.stdoutFd = p[1];
  if (out) {
    // A reading: warnings on standard error are not part of the value.
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // If /dev/null cannot be opened, standard error shares the pipe after all; a warning line
    // printed beside the value then trips the newline check in Snapshot.
    o.stderrFd = devnull >= 0 ? devnull : p[1];
  } else {
    o.stderrFd = p[1];
  }
  // The parent's own write end is closed straight after the start, whether or not it worked,
  // because the read loop sees end of file only once every write end is closed.
  auto pid = spawn(o);
  ::close(p[1]);
  if (devnull >= 0) ::close(devnull);
  if (!pid) {
    ::close(p[0]);
    return failed("", pid.error().message());
  }
  std::string output;
  char buf[4096];
  // The pipe is drained before waiting for the child: a child blocked on a full pipe would never
  // exit, and waitpid would never return.
  while (true) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, size_t(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(p[0]);
  int status = 0;
  // A signal may interrupt the wait, so it is repeated until the child is reaped and status is
  // filled in.
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text = waitStatusText(status);
  // An empty status text stands for success. After a reading, standard error has normally gone to
  // /dev/null, so the error usually carries this status text instead of the tool's own message.
  if (!text.empty()) return failed(output, text);
  if (out) *out = std::move(output);
  return {};
}

}  // namespace

bool Available() { return bool(lookPath("gsettings")); }

Result<void> Set(std::string_view host, int port) {
  if (!Available()) return fail(ErrNoGsettings);
  std::string h = "'" + std::string(host) + "'";
  std::string pt = std::to_string(port);
  const std::vector<std::vector<std::string>> settings = {
      {"org.gnome.system.proxy.http", "host", h},
      {"org.gnome.system.proxy.http", "port", pt},
      {"org.gnome.system.proxy.https", "host", h},
      {"org.gnome.system.proxy.https", "port", pt},
      {"org.gnome.system.proxy.socks", "host", h},
      {"org.gnome.system.proxy.socks", "port", pt},
      {"org.gnome.system.proxy", "use-same-proxy", "true"},
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      {"org.gnome.system.proxy", "mode", "'manual'"},
  };
  for (const auto& s : settings) {
    // Keys already written stay written after a failure, but since mode is last in the list, a
    // failure on an earlier key leaves the previous mode in force.
    if (auto r = run({"set", s[0], s[1], s[2]}); !r) return r;
  }
  return {};
}

Result<void> Unset() {
  if (!Available()) return fail(ErrNoGsettings);
  return run({"set", "org.gnome.system.proxy", "mode", "'none'"});
}

Result<Settings> Snapshot() {
  if (!Available()) return fail(ErrNoGsettings);
  Settings s;
  for (std::string_view key : kKeys) {
    auto [schema, name] = schemaKey(key);
    std::string out;
    if (auto r = run({"get", schema, name}, &out); !r) return fail(r.error());
    std::string_view v = trimSpace(out);
    // One trimmed line is expected, so a newline still inside means other text got mixed in. An
    // empty string setting prints as two quotes and passes.
    if (v.empty() || v.find('\n') != std::string_view::npos)
      return failf("gsettings get %s %s: unexpected output", schema, name);
    s[std::string(key)] = std::string(v);
  }
  return s;
}

bool PointsAt(const Settings& current, std::string_view host, int port) {
  auto get = [&](const char* k) {
    auto it = current.find(k);
    // A missing key reads as empty text, which equals none of the expected values, so an
    // incomplete record never counts as pointing here.
    return it == current.end() ? std::string() : it->second;
  };
  return get("mode") == "'manual'" && get("http.host") == "'" + std::string(host) + "'" &&
         get("http.port") == std::to_string(port);
}

Result<void> Restore(const Settings& saved) {
  if (!Available()) return fail(ErrNoGsettings);
  std::vector<std::string> failures;
  // Walks kKeys and not the map, whose alphabetical order would write "mode" before "socks.host".
  for (std::string_view key : kKeys) {
    auto it = saved.find(std::string(key));
    if (it == saved.end()) continue;
    auto [schema, name] = schemaKey(key);
    if (auto r = run({"set", schema, name, it->second}); !r) failures.push_back(r.error().message());
  }
  if (!failures.empty()) return failf("%s", joinStrings(failures, "; "));
  return {};
}

}  // namespace zol::proxy
