// The encrypted container. The fixtures below were made with an independent
// AES-GCM implementation straight from the byte layout (magic, nonce,
// ciphertext, tag; key = SHA-256 of the 18-byte label and the material), so a
// layout mistake cannot hide behind a matching encrypt and decrypt.
#include <openssl/evp.h>

#include "store/primitives.h"
#include "store/sys.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// SHA-256("zol-store-salt-k3\0" + TestMachineID).
const std::string TestMachineKey = unhex("6fdf1b093abed8e42c1065b3ce677bc1829115d1843f3dda6aa894a080a82a4b");

// Nonce 00..0b, key of TestMachineID.
const std::string FixtureJSON = unhex(
    "5a4f4c454e433031000102030405060708090a0bda6f1c433e2c0fbbb4e4996d0bce707d69886513bcf704696ff470cac9ff3bb4e7"
    "01b124c76e8c2c98");
const std::string FixtureEmpty = unhex("5a4f4c454e433031000102030405060708090a0ba04140f94127ae215bcd30d36fc8568f");
// Nonce a0..ab, key from an "enckey" holding the bytes 00..1f.
const std::string FixtureEnckey =
    unhex("5a4f4c454e433031a0a1a2a3a4a5a6a7a8a9aaab02b4c8bda35773d27633d8c76c6215dca94f9b29e670");

std::string enckeyBytes() {
  std::string k;
  for (int i = 0; i < 32; i++) k += char(i);
  return k;
}

// Opens a container by the layout alone, with this test's own cipher calls.
std::optional<std::string> openByLayout(const std::string& c, const std::string& key) {
  if (c.size() < 36 || c.substr(0, 8) != "ZOLENC01") return std::nullopt;
  std::string nonce = c.substr(8, 12), body = c.substr(20, c.size() - 36), tag = c.substr(c.size() - 16);
  std::string out(body.size(), '\0');
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, u(key), u(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, u(body), int(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

class StoreCrypto : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    s = open();
  }
  // A store whose only key material is an "enckey" file.
  Store withoutMachineID() {
    Store t = s;
    t.Sys.MachineIDFiles = {root + "/no-such-id"};
    return t;
  }
  Store s;
};

// The primitives called straight from the provider agree with the library's
// fetched ones both ways, at sizes around the block size and far past it,
// and refuse a changed tag or ciphertext.
TEST(StorePrimitives, ProviderAndFetchAgree) {
  using namespace detail;
  unsigned char key[kKeySize], nonce[kNonceSize];
  for (size_t i = 0; i < kKeySize; i++) key[i] = static_cast<unsigned char>(0x40 + i);
  for (size_t i = 0; i < kNonceSize; i++) nonce[i] = static_cast<unsigned char>(0xa0 + i);
  auto u = [](std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); };
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(4096), size_t(100003)}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; i++) plain[i] = char(i * 31 + 7);
    std::string a(n, '\0'), b(n, '\0');
    unsigned char ta[kTagSize], tb[kTagSize];
    ASSERT_TRUE(aes256gcm(true, key, nonce, u(plain), n, u(a), ta)) << n;
    ASSERT_TRUE(aes256gcmFetched(true, key, nonce, u(plain), n, u(b), tb)) << n;
    EXPECT_EQ(a, b) << n;
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(ta), kTagSize),
              std::string_view(reinterpret_cast<char*>(tb), kTagSize)) << n;
    std::string back(n, '\0');
    ASSERT_TRUE(aes256gcm(false, key, nonce, u(b), n, u(back), tb)) << n;
    EXPECT_EQ(back, plain) << n;
    ASSERT_TRUE(aes256gcmFetched(false, key, nonce, u(a), n, u(back), ta)) << n;
    EXPECT_EQ(back, plain) << n;
    tb[kTagSize - 1] ^= 1;
    EXPECT_FALSE(aes256gcm(false, key, nonce, u(b), n, u(back), tb)) << n;
    tb[kTagSize - 1] ^= 1;
    if (n > 0) {
      b[n / 2] ^= 1;
      EXPECT_FALSE(aes256gcm(false, key, nonce, u(b), n, u(back), tb)) << n;
    }
  }
  unsigned char d1[kDigestSize], d2[kDigestSize];
  ASSERT_TRUE(sha256({"ab", "", "c"}, d1));
  EXPECT_EQ(hexLower(std::string_view(reinterpret_cast<char*>(d1), kDigestSize)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big(100003, 'x');
  ASSERT_TRUE(sha256({std::string_view("label\0", 6), big}, d1));
  ASSERT_TRUE(sha256Fetched({std::string_view("label\0", 6), big}, d2));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(d1), kDigestSize),
            std::string_view(reinterpret_cast<char*>(d2), kDigestSize));
}

TEST_F(StoreCrypto, HandMadeFixturesDecrypt) {
  EXPECT_EQ(decrypt(s, FixtureJSON).value_or("<error>"), R"({"email":"a@example.com"})");
  EXPECT_EQ(decrypt(s, FixtureEmpty).value_or("<error>"), "");
  EXPECT_EQ(FixtureEmpty.size(), 36u);

  Store t = withoutMachineID();
  writeFile(t.Path("enckey"), enckeyBytes());
  EXPECT_EQ(decrypt(t, FixtureEnckey).value_or("<error>"), "hello\n");
}

TEST_F(StoreCrypto, EncryptFollowsTheLayout) {
  for (size_t n : {size_t(0), size_t(1), size_t(20), size_t(5000)}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; i++) plain[i] = char('a' + i % 26);
    auto a = encrypt(s, plain);
    auto b = encrypt(s, plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 36 + n);
    EXPECT_EQ(openByLayout(*a, TestMachineKey), plain) << n;
    EXPECT_NE(a->substr(8, 12), b->substr(8, 12)) << "nonce reused";
    EXPECT_EQ(decrypt(s, *b).value_or("<error>"), plain);
  }
}

TEST_F(StoreCrypto, DecryptRefusesBadContainers) {
  const std::string authFailed = "decrypt failed (wrong machine / corrupted): ";
  std::string wrongMagic = FixtureJSON;
  wrongMagic[0] = 'X';
  struct Case {
    const char* name;
    std::string data;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"empty", "", "not zol-encrypted data"},
      {"shorter than the magic", "ZOLENC0", "not zol-encrypted data"},
      {"wrong magic", wrongMagic, "not zol-encrypted data"},
      {"19 bytes", FixtureJSON.substr(0, 19), "ciphertext too short"},
      {"20 bytes", FixtureJSON.substr(0, 20), authFailed},
      {"35 bytes", FixtureJSON.substr(0, 35), authFailed},
      {"truncated tag", FixtureJSON.substr(0, FixtureJSON.size() - 1), authFailed},
      {"another machine's key", FixtureEnckey, authFailed},
  };
  for (const auto& c : cases) {
    auto r = decrypt(s, c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << c.name << ": " << r.error().message();
    if (c.wantPrefix == "not zol-encrypted data") {
      EXPECT_EQ(r.error().message(), c.wantPrefix) << c.name;
    }
  }
  // Any single changed byte after the magic: nonce, ciphertext or tag.
  for (size_t i = 8; i < FixtureJSON.size(); i++) {
    std::string bad = FixtureJSON;
    bad[i] ^= 0x01;
    auto r = decrypt(s, bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(r.error().message().starts_with(authFailed)) << "byte " << i;
  }
}

TEST_F(StoreCrypto, MachineIdentityChoice) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name in root, content ("" = absent)
    std::string want;
  };
  const std::string id16 = "0123456789abcdef";
  const Case cases[] = {
      {"trimmed identity", {{"a", "  \t" + std::string(TestMachineID) + "\n\n"}}, TestMachineID},
      {"16 characters are enough", {{"a", id16 + "\n"}}, id16},
      {"15 characters are not", {{"a", id16.substr(0, 15) + "\n"}}, ""},
      {"missing first file", {{"a", ""}, {"b", id16}}, id16},
      {"too short first file", {{"a", "short"}, {"b", id16}}, id16},
  };
  for (const auto& c : cases) {
    Store t = s;
    t.Sys.MachineIDFiles.clear();
    for (const auto& [name, content] : c.files) {
      std::string p = root + "/id-" + name;
      fs::remove(p);
      if (!content.empty()) writeFile(p, content);
      t.Sys.MachineIDFiles.push_back(p);
    }
    EXPECT_EQ(machineID(t), c.want) << c.name;
  }
  // The trimmed identity is the key material: the hand-made fixture opens.
  writeFile(root + "/spaced", "  " + std::string(TestMachineID) + " \n");
  Store t = s;
  t.Sys.MachineIDFiles = {root + "/spaced"};
  EXPECT_EQ(decrypt(t, FixtureJSON).value_or("<error>"), R"({"email":"a@example.com"})");
}

TEST_F(StoreCrypto, IdentityOnRamFileSystemIsIgnored) {
  const std::string ram = root + "/ram", second = root + "/second-id";
  fs::create_directory(ram);
  writeFile(second, "fedcba9876543210fedcba9876543210\n");
  fs::create_symlink(ram + "/machine-id", root + "/link-id");
  std::string got = withTmpfs(ram, [&] {
    writeFile(ram + "/machine-id", std::string(TestMachineID) + "\n");
    Store t = s;
    t.Sys.MachineIDFiles = {root + "/link-id", second};
    return machineID(t);
  });
  if (got == NoTmpfs) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(got, "fedcba9876543210fedcba9876543210");
}

TEST_F(StoreCrypto, EnckeyIsMadeOnceWithoutMachineIdentity) {
  Store t = withoutMachineID();
  auto first = encrypt(t, "secret");
  ASSERT_TRUE(first) << first.error().message();
  std::string key = readFile(t.Path("enckey"));
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(modeOf(t.Path("enckey")), 0600u);
  auto second = encrypt(t, "again");
  ASSERT_TRUE(second);
  EXPECT_EQ(readFile(t.Path("enckey")), key);
  EXPECT_EQ(decrypt(t, *first).value_or("<error>"), "secret");
  // Not the machine key: the container is bound to "enckey".
  EXPECT_FALSE(decrypt(s, *first));

  // An "enckey" of another length is used whole.
  writeFile(t.Path("enckey"), "short");
  auto other = encrypt(t, "x");
  ASSERT_TRUE(other);
  EXPECT_EQ(readFile(t.Path("enckey")), "short");
  EXPECT_FALSE(decrypt(t, *first));
  EXPECT_EQ(decrypt(t, *other).value_or("<error>"), "x");
}

// A reader that must write nothing: without a key nothing decrypts and no
// key is made; a stored key is used as always.
TEST_F(StoreCrypto, NoKeyIsMadeWhenMakingOneIsOff) {
  Store t = withoutMachineID();
  t.MakeKey = false;
  auto r = decrypt(t, FixtureEnckey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no container key yet (no machine identity, no enckey)");
  EXPECT_FALSE(encrypt(t, "x"));
  EXPECT_FALSE(pathExists(t.Path("enckey")));
  writeFile(t.Path("enckey"), enckeyBytes());
  EXPECT_EQ(decrypt(t, FixtureEnckey).value_or("<error>"), "hello\n");
}

TEST_F(StoreCrypto, UnreadableEnckeyIsReported) {
  Store t = withoutMachineID();
  fs::create_directory(t.Path("enckey"));
  auto r = encrypt(t, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + t.Path("enckey") + ": is a directory");
  auto d = decrypt(t, FixtureEnckey);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), r.error().message());
}

TEST_F(StoreCrypto, EncryptedFilesThroughTheStore) {
  ASSERT_TRUE(writeEncrypted(s, "profile.enc", "proxies: []\n"));
  EXPECT_EQ(modeOf(s.Path("profile.enc")), 0600u);
  EXPECT_EQ(openByLayout(readFile(s.Path("profile.enc")), TestMachineKey), "proxies: []\n");
  EXPECT_EQ(readEncrypted(s, "profile.enc").value_or("<error>"), "proxies: []\n");
  auto missing = readEncrypted(s, "nothing.enc");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + s.Path("nothing.enc") + ": no such file or directory");
}

}  // namespace
}  // namespace zol::store::testing
