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

// Runs gsettings with args and waits for it; its standard output and error
// together make the error text when it fails.
Result<void> run(const std::vector<std::string>& args) {
  std::vector<std::string> head(args.begin(), args.begin() + std::min<size_t>(3, args.size()));
  auto failed = [&](std::string_view output, const std::string& errText) {
    std::string_view out = trimSpace(output);
    return failf("gsettings %s: %s", joinStrings(head, " "), out.empty() ? errText : std::string(out));
  };
  auto path = lookPath("gsettings");
  if (!path) return failed("", path.error().message());
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return failed("", errnoText(errno));
  SpawnOpts o;
  o.argv = {*path};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdoutFd = p[1];
  o.stderrFd = p[1];
  auto pid = spawn(o);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    return failed("", pid.error().message());
  }
  std::string output;
  char buf[4096];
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
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text = waitStatusText(status);
  if (!text.empty()) return failed(output, text);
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
    if (auto r = run({"set", s[0], s[1], s[2]}); !r) return r;
  }
  return {};
}

Result<void> Unset() {
  if (!Available()) return fail(ErrNoGsettings);
  return run({"set", "org.gnome.system.proxy", "mode", "'none'"});
}

}  // namespace zol::proxy
