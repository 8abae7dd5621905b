// The store's own helpers, for its source files and its tests only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/store.h"

namespace zol::store {

// The most a record of the data directory may hold: LargeRecordCap for the
// profile, the landing nodes and the custom rules, RecordCap for the others.
size_t recordCap(std::string_view name);
// The most the runtime configuration is read of (to find our secret in it).
inline constexpr size_t RuntimeCap = size_t(64) << 20;

// Overwrites the file with random bytes, then deletes it; never fails. A
// symbolic link, or a file larger than the cap of its name (no secret of
// ours), is only deleted.
void shredRemove(const Store& st, std::string_view name);
// Moves files of the older layout and sweeps temporaries; run by Open.
void migrateAndSweep(const Store& st);
// Removes the temporaries Write leaves when it is killed (".NAME.N.tmp")
// that are Store::TemporaryMaxAge seconds old or held open by no process,
// overwriting them with random bytes first.
void sweepTemporaries(const Store& st);

// The RAM-backed base ("/dev/shm", "/run", else "/tmp"), or "" when none.
std::string ramBase(const Store& st);
// The name of this data directory's own folder in the user's RAM directory:
// 16 hexadecimal digits of SHA-256 over the directory's real path.
std::string runtimeKey(const Store& st);
// Where every data directory of the user wrote its runtime file before each
// had a folder of its own (BASE/zol-EUID/runtime.yaml), or "" when there is
// no usable RAM directory. A core started before an upgrade still runs from
// it.
std::string legacyRuntimePath(const Store& st);
// The runtime file at path was written for this data directory: it carries
// this directory's controller secret.
bool runtimeIsOurs(const Store& st, const std::string& path);

// The path (symbolic links resolved) lies on tmpfs or ramfs.
bool onVolatileFS(const std::string& path);

// The encrypted container: "ZOLENC01", 12-byte nonce, GCM ciphertext + tag.
std::string machineID(const Store& st);
Result<std::array<unsigned char, 32>> key(const Store& st);
Result<std::string> encrypt(const Store& st, std::string_view plaintext);
Result<std::string> decrypt(const Store& st, std::string_view container);
Result<void> writeEncrypted(const Store& st, std::string_view name, std::string_view plaintext);
// Read errors (ErrNotExist included) come back unchanged.
Result<std::string> readEncrypted(const Store& st, std::string_view name);

}  // namespace zol::store
