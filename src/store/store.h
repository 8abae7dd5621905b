// The local store: one data directory per user that holds every persistent
// file of the client, and a runtime directory on a RAM file system for the
// core's configuration (it carries the controller secret and should vanish at
// reboot).
//
// Every data-directory write is atomic (temporary file, fsync, rename) with
// mode 0600; secret files use an AES-256-GCM container whose key is bound to
// the machine identity (or to a random "enckey" where the machine has none)
// and are overwritten with random bytes before they are deleted.
//
// All names passed to a Store are plain file names inside the data directory.
// A Store is used by one task at a time; nothing is locked.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace zol::store {

// Places outside the data directory that the store consults. The defaults
// are the system's; tests point them into a temporary tree.
struct SystemPaths {
  // Machine identity files, first usable one wins.
  std::vector<std::string> MachineIDFiles{"/etc/machine-id", "/var/lib/dbus/machine-id"};
  // RAM-backed bases, used only when a probe file can be created in them.
  std::vector<std::string> RAMBases{"/dev/shm", "/run"};
  // Last resort for the runtime directory, used without a probe.
  std::string TmpBase{"/tmp"};
};

struct Store {
  std::string Dir;  // absolute path of the data directory
  SystemPaths Sys;
  // Where the store reports what it mended on its own (a damaged state.json
  // put aside); nothing is reported when unset.
  std::function<void(const std::string&)> Warn;
  // Whether the container key may be made ("enckey", where the machine has
  // no identity). Off for readers that must write nothing: an encrypted file
  // then fails to read ("no container key yet") while no key exists.
  bool MakeKey = true;

  // --- files in the data directory ---
  std::string Path(std::string_view name) const;
  // True for an existing non-directory (symbolic links followed).
  bool Exists(std::string_view name) const;
  // The record as ReadRecord reads it, with the cap of its name (RecordCap,
  // LargeRecordCap for the profile, landing nodes and custom rules). A
  // missing file fails with ErrNotExist in the chain.
  Result<std::string> Read(std::string_view name) const;
  // Atomic replace; on failure the old file is untouched and no temporary
  // file is left. Fails with "write NAME: CAUSE".
  Result<void> Write(std::string_view name, std::string_view data) const;
  // A missing file is success.
  Result<void> Remove(std::string_view name) const;
  // Temporaries of Write older than this (seconds) are swept whoever holds them.
  static constexpr int TemporaryMaxAge = 10;

  // --- runtime directory ---
  // BASE/zol-EUID/KEY, a folder of this data directory's own named from a
  // hash of its real path, when that and BASE/zol-EUID are real directories
  // owned by us with mode 0700 (created if missing), else the data
  // directory. No two data directories write or remove each other's file.
  // Evaluated at every call.
  std::string RuntimeDir() const;
  std::string RuntimePath() const;  // RuntimeDir + "/runtime.yaml"
  // Writes the runtime configuration and returns its path.
  Result<std::string> WriteRuntime(std::string_view data) const;
  // Overwrites and deletes the runtime configuration (and a temporary of
  // it) and the folder that held it; also the file that a core started
  // before the upgrade to per-directory folders runs from, in the user's
  // shared RAM directory, when it carries this directory's controller
  // secret. Never fails.
  void RemoveRuntime() const;
  // Only that file of the shared location (and a temporary of it), when it
  // carries this directory's controller secret: a start calls it before it
  // replaces the secret, after which nothing could tell the file is ours.
  void RemoveSharedRuntime() const;

  // --- records ---
  // Fails with ErrNotLoggedIn in the chain: ErrNotLoggedIn itself when there
  // is no sign-in, "stored credentials cannot be read (CAUSE); run CLI login"
  // when the file is there but unusable.
  Result<Credentials> LoadCredentials() const;
  Result<void> SaveCredentials(Credentials c) const;  // sets SavedAt
  Result<void> ClearCredentials() const;  // shreds the secrets of a sign-in; always succeeds
  bool LoggedIn() const;

  // The record; a missing or unusable one is replaced by a new identity. Fails
  // with "read device id: %w" when the file cannot be read; a new identity
  // that cannot be saved is still handed out, with a warning through Warn
  // ("device id: ...").
  Result<DeviceInfo> LoadDevice() const;
  Result<void> SaveDevice(const DeviceInfo& d) const;

  // A missing, damaged or expired (120 s of grace) pending login fails with
  // ErrNotExist; the damaged or expired file is shredded.
  Result<PendingLogin> LoadPendingLogin() const;
  Result<void> SavePendingLogin(const PendingLogin& p) const;
  void ClearPendingLogin() const;

  std::optional<ZoneCache> LoadZone() const;
  Result<void> SaveZone(std::string_view host, std::chrono::system_clock::time_point now) const;
  void ClearZone() const;

  // Never fails; defaults "rule" and "auto". A state.json that cannot be
  // read or decoded is renamed state.json.bad and replaced by the defaults
  // with ProxySet on (the desktop proxy may be ours), reported through Warn.
  State LoadState() const;
  // The same record, changing nothing: a missing file gives the defaults, a
  // file that LoadState would put aside fails with the reason.
  Result<State> ReadState() const;
  Result<void> SaveState(const State& s) const;

  Result<std::vector<Rule>> LoadRules() const;  // missing file: empty list
  Result<void> SaveRules(const std::vector<Rule>& rules) const;

  // Missing file: empty list. Undecryptable: the container's error. Not a
  // list of landing nodes: ErrLandingUnreadable.
  Result<std::vector<Landing>> LoadLanding() const;
  Result<void> SaveLanding(const std::vector<Landing>& list) const;

  Result<std::string> LoadProfile() const;
  Result<void> SaveProfile(std::string_view profile) const;
  // None when missing or damaged.
  std::optional<ProfileMeta> LoadProfileMeta() const;
  Result<void> SaveProfileMeta(const ProfileMeta& m) const;

  // A fresh random secret, stored in "controller_secret".
  Result<std::string> NewControllerSecret() const;
  // The stored secret when it is 32 hexadecimal characters, else "".
  std::string ExistingSecret() const;
};

// Caps of the data directory's records, far above what any real one holds:
// the profile is downloaded with a 16 MiB cap, a pid, a secret or the state
// takes a few hundred bytes.
inline constexpr size_t RecordCap = size_t(1) << 20;
inline constexpr size_t LargeRecordCap = size_t(32) << 20;

// The whole record name of the data directory dir. Whatever lies there is
// outside input: only a regular file of at most cap bytes is read (with
// ownOnly, only one of this user); a FIFO, device or directory is refused
// without waiting, a larger file before anything is allocated ("PATH is
// larger than 1 MiB"), and a symbolic link is followed only while it names
// another file of dir ("PATH is a symbolic link out of the data directory").
// A missing file (a dangling link too) fails with ErrNotExist in the chain.
Result<std::string> ReadRecord(const std::string& dir, std::string_view name, size_t cap, bool ownOnly = false);

// The default data directory: $ZOL_DATA_DIR, /etc/zol for root,
// $XDG_CONFIG_HOME/zol, ~/.config/zol, else ./.zol.
std::string DefaultDir();

// Creates (0700, parents too), tightens to 0700 and opens the data directory;
// an empty or blank dir means DefaultDir. Fails with "create data dir: %w".
Result<Store> Open(std::string_view dir, SystemPaths sys = {});
// The same directory, for looking only: nothing is created, tightened, swept
// or migrated, and it need not exist. Only the Store's reading calls (Path,
// Exists, Read, ReadState, ExistingSecret, and the encrypted records with
// MakeKey off) keep it that way.
Store OpenReadOnly(std::string_view dir, SystemPaths sys = {});


}  // namespace zol::store
