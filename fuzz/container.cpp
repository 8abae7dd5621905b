// The encrypted container reader and the record readers behind it, in a
// private data directory with its own key. The first input byte
// picks the case: even, the rest is read as a container as found on disk;
// odd, the rest is sealed as plaintext (which must open to the same bytes),
// one byte of the container is changed where the next input byte says
// (which must not open), and the intact container is stored as one of the
// encrypted records (or the plaintext as one of the plain ones) and read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "store/internal.h"
#include "store/store.h"

using namespace zol::store;

namespace {

std::string& tempDir() {
  static std::string d;
  return d;
}

const Store& store() {
  static const Store s = [] {
    // On a RAM file system where there is one: the store syncs every write.
    std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm/zol-fuzz-container-XXXXXX"
                                                     : "/tmp/zol-fuzz-container-XXXXXX";
    const char* base = mkdtemp(tmpl.data());
    if (!base) std::abort();
    std::string dir(base);
    tempDir() = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(tempDir(), ec);
    });
    std::ofstream(dir + "/machine-id") << "5f0c1e9a7b3d42c8a1e6f0b9d2c7a4e3\n";
    SystemPaths sys;
    sys.MachineIDFiles = {dir + "/machine-id"};
    sys.RAMBases = {dir + "/ram"};
    sys.TmpBase = dir + "/tmp";
    auto st = Open(dir + "/data", sys);
    if (!st) std::abort();
    return *st;
  }();
  return s;
}

void writeRaw(const Store& s, std::string_view name, std::string_view bytes) {
  std::ofstream(s.Path(name), std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Store& s = store();
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    (void)decrypt(s, in);
    return 0;
  }

  size_t at = in.empty() ? 0 : uint8_t(in[0]);
  std::string_view plain = in.empty() ? in : in.substr(1);
  auto sealed = encrypt(s, plain);
  FUZZ_CHECK(sealed, "encrypt failed: %s", sealed.error().message().c_str());
  auto opened = decrypt(s, *sealed);
  FUZZ_CHECK(opened && *opened == plain, "sealed container does not open to the same bytes");
  std::string bent = *sealed;
  bent[at % bent.size()] ^= char(1 + (data[0] >> 1));
  FUZZ_CHECK(!decrypt(s, bent), "a changed container opened");

  // One record per input, picked by the first byte.
  switch ((data[0] >> 1) % 8) {
    case 0: writeRaw(s, "credentials.enc", *sealed); (void)s.LoadCredentials(); break;
    case 1: writeRaw(s, "device.enc", *sealed); (void)s.LoadDevice(); break;
    case 2: writeRaw(s, "login_pending.enc", *sealed); (void)s.LoadPendingLogin(); break;
    case 3: writeRaw(s, "landing.enc", *sealed); (void)s.LoadLanding(); break;
    case 4: {
      writeRaw(s, "profile.enc", *sealed);
      auto profile = s.LoadProfile();
      FUZZ_CHECK(profile && *profile == plain, "stored profile does not read back");
      break;
    }
    case 5: writeRaw(s, "state.json", plain); (void)s.LoadState(); break;
    case 6: writeRaw(s, "custom_rules.json", plain); (void)s.LoadRules(); break;
    case 7: writeRaw(s, "api_zone.json", plain); (void)s.LoadZone(); break;
  }
  return 0;
}
