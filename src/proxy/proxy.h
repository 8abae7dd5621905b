// The desktop proxy: GNOME's and, below, KDE Plasma's.
//
// The GNOME desktop proxy, pointed at the core's mixed port after a start
// and switched off when the core stops. Only through the `gsettings` tool,
// started with an argument vector (never a shell); when it is missing the
// feature is simply unavailable (ErrNoGsettings, which callers treat as a
// normal outcome).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zol::proxy {

extern const Error ErrNoGsettings;  // "gsettings not available"

// "gsettings" is on PATH.
bool Available();
// Writes host and port for http, https and socks, then use-same-proxy,
// ignore-hosts and finally mode 'manual', stopping at the first failure
// ("gsettings SET SCHEMA KEY: OUTPUT").
Result<void> Set(std::string_view host, int port);
// Switches the mode to 'none'; host and port settings stay.
Result<void> Unset();

// The settings Set changes, read before it runs so that they can be given
// back: key ("mode", "use-same-proxy", "ignore-hosts", "autoconfig-url",
// "http.host", "http.port", "https.host", ..., "socks.port") to the value as
// gsettings prints it, which gsettings accepts back as it stands.
using Settings = std::map<std::string, std::string>;

// Reads every key of Settings. Fails when one cannot be read (or reads as
// nothing), so a partial record is never taken for the user's settings.
Result<Settings> Snapshot();
// The desktop proxy points at host:port: mode 'manual' and the http host and
// port are ours.
bool PointsAt(const Settings& current, std::string_view host, int port);
// Writes every recorded key back, mode last. A failing write does not stop
// the others; the error lists every failure. Keys it does not know are skipped.
Result<void> Restore(const Settings& saved);

}  // namespace zol::proxy

// KDE Plasma's proxy: group "Proxy Settings" of the file kioslaverc in the
// user's configuration directory, written only through Plasma's own
// kwriteconfig6/kwriteconfig5 and read through kreadconfig6/kreadconfig5
// (each started with an argument vector and a deadline), then announced to
// running programs on the session bus. The file is named by its full path, so
// the tools read and write the user's file alone, never the system-wide
// defaults below it.
namespace zol::proxy::kde {

// The keys a start writes, in the order written: ProxyType last, so that
// Plasma switches over only once everything it points at is in place.
extern const std::vector<std::string> Keys;

// Key to value of the keys that are in the file; a key missing from the map
// is not in the file.
using Values = std::map<std::string, std::string>;

// The paths of the tools of one Plasma release.
struct Tools {
  std::string write;  // kwriteconfigN
  std::string read;   // kreadconfigN
};

// XDG_CURRENT_DESKTOP holds "KDE" among its colon-separated names.
bool IsPlasma();
// kwriteconfig6 and kreadconfig6, or the 5 pair, whichever is on PATH first,
// 6 first when KDE_SESSION_VERSION is 6, else 5 first.
std::optional<Tools> FindTools();
// $XDG_CONFIG_HOME/kioslaverc, or ~/.config/kioslaverc when that is unset or
// not absolute.
std::string ConfigFile();
// Whether path is a file the tools may read and write: true when it exists
// (a regular file, also through a symbolic link, of at most 1 MiB), false
// when it does not. Anything else fails with what it is: a FIFO or device
// would block the tools, a huge file would take them a long time, a
// dangling link would make them create a file elsewhere.
Result<bool> CheckFile(const std::string& path);

// What a start writes to point Plasma at host:port: manual mode (ProxyType
// 1), the http, https and socks proxies, the local hosts left direct, and
// that list meaning "direct" (ReversedException false).
Values Ours(std::string_view host, int port);
// Every key of Keys as it is in path, read at once (one tool run per key, a
// second for a key that seems missing, to tell a missing key from one whose
// value is the default asked for). Fails when a run fails, so a partial
// reading is never taken for the user's settings.
Result<Values> Read(const Tools& t, const std::string& path);
// Manual mode with the http proxy at host:port.
bool PointsAt(const Values& now, std::string_view host, int port);

// One change to the file: a value to write, or nullopt to remove the key.
using Change = std::pair<std::string, std::optional<std::string>>;
// Applies the changes in order, one tool run each. With stopAtFailure the
// first failure ends it; without, every change is tried (up to a run that
// timed out) and the error lists every failure ("kwriteconfig5 --key K: TEXT").
Result<void> Write(const Tools& t, const std::string& path, const std::vector<Change>& changes, bool stopAtFailure);

// The user's own values from before a start wrote ours.
struct Record {
  Values saved;                     // keys that were there, with their values
  std::vector<std::string> absent;  // keys that were not
  bool newFile = false;             // the file itself was not there
  bool empty() const { return saved.empty() && absent.empty(); }
};
// The record of a start that writes ours over now. prev is the record of an
// earlier start whose values may still be set (null when none is): a key
// still holding our value keeps prev's entry (or counts as missing when prev
// has none), so a second start never records our own values as the user's.
// An empty prev (the record was lost) counts only while Plasma uses our
// proxy (manual mode, our http proxy).
Record Take(const Values& now, bool fileExists, const Values& ours, const Record* prev);
// The changes that give rec back over now, in the order of Keys: every key
// still holding our value gets the recorded value, or is removed when it was
// missing. A key the user changed meanwhile is left as it is and named in
// *changed. Without a record, only a Plasma that uses our proxy is changed
// (our values removed): a manual mode of the user's own stays.
std::vector<Change> GiveBack(const Values& now, const Values& ours, const Record& rec,
                             std::vector<std::string>* changed);

extern const Error ErrNoBus;  // "no session bus"
// Tells running programs to read the proxy settings again: the session-bus
// signal /KIO/Scheduler org.kde.KIO.Scheduler.reparseSlaveConfiguration with
// one empty string, sent by dbus-send. ErrNoBus when there is no session bus
// (DBUS_SESSION_BUS_ADDRESS unset and no $XDG_RUNTIME_DIR/bus) or no dbus-send.
Result<void> Reload();

}  // namespace zol::proxy::kde
