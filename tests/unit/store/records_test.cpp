// Persisted records: file layouts byte for byte, round trips, and what each
// load makes of missing, damaged and foreign files.
#include <signal.h>
#include <sys/resource.h>

#include "brand/brand.h"
#include "testutil.h"

namespace zol::store::testing {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// Whole seconds, with the fraction dropped. A stamp the store takes the same way between two calls
// therefore lies between their results, ends included.
int64_t nowUnix() { return std::chrono::duration_cast<seconds>(system_clock::now().time_since_epoch()).count(); }

// The length must match exactly and capitals fail, so 64 digits with a single 'D' among them are
// refused.
bool isLowerHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// gtest builds a new fixture object for every test, so a changed field of the store does not carry
// over from one test to the next.
class StoreRecords : public ScratchTest {
 protected:
  // The base fixture is set up before open(), so the store is opened on the scratch environment
  // and not ahead of it.
  void SetUp() override {
    ScratchTest::SetUp();
    s = open();
  }
  // The plaintext of a file, decrypted when it is a container.
  std::string content(const std::string& name) {
    // The file name decides how it is read. A container that fails to decrypt turns into a marker
    // text, so the comparison fails with a readable difference instead of touching an empty
    // result.
    if (name.ends_with(".enc")) return readEncrypted(s, name).value_or("<undecryptable>");
    return readFile(s.Path(name));
  }
  // A container of the same layout made on a machine with another identity.
  std::string foreignContainer(std::string_view plain) {
    std::string otherID = root + "/other-id";
    writeFile(otherID, "ffffffffffffffffffffffffffffffff");
    // Works on a copy, so the store under test keeps its own machine identity. The two differ in
    // MachineIDFiles alone, which makes the identity the one reason decryption can fail.
    Store other = s;
    other.Sys.MachineIDFiles = {otherID};
    return encrypt(other, plain).value_or("");
  }
  Store s;
};

TEST_F(StoreRecords, FileLayouts) {
  // Fills the optional fields so that their keys show up in the file. The gateway fields stay at
  // their defaults, and the expected text has no keys for them: a default there is left out, not
  // written as false.
  State full;
  full.Mode = "global";
  full.Node = "HK 01";
  full.Tun = true;
  full.Transparent = true;
  full.RedirPort = 7892;
  full.RedirListen = "192.168.1.1";
  full.TProxyPort = 7893;
  full.RealIPDNS = true;
  full.Stack = "gvisor";
  full.AllowLAN = true;
  full.NoProxy = true;
  full.Tags = true;
  full.MainGroup = "Proxy";
  full.ProxySet = true;
  // Given as mode, then http.host, but expected in the file the other way round, because the saved
  // map is written in key order. The single quotes are part of the values and must survive.
  full.ProxySaved = {{"mode", "'auto'"}, {"http.host", "'corp'"}};
  full.KdeProxySet = true;
  // An empty saved value is still written as "", so a setting that was present but blank stays
  // distinct from one listed in KdeProxyAbsent.
  full.KdeProxySaved = {{"ProxyType", "2"}, {"NoProxyFor", ""}};
  full.KdeProxyAbsent = {"socksProxy"};
  full.KdeProxyNewFile = true;
  full.DNSMode = "custom";
  full.DNSServers = {"1.1.1.1", "8.8.8.8"};
  full.DNSNoHijack = true;
  full.UpdateCheckedAt = 1700000000;
  full.UpdateLatest = "1.2.3";

  // The save is a callable, not a stored result, because several cases write the same file: each
  // save has to run just before its own file is read.
  struct Case {
    const char* name;
    std::function<Result<void>()> save;
    const char* file;
    std::string want;
  };
  // The pairs of bare and full records show which keys may be left out. A fresh state still writes
  // eight keys, and its blank mode goes out as "" and not as a default. A pending login keeps
  // expires_at at 0 but drops a zero resend_at, and a landing node keeps an empty relay but drops
  // an empty position. The zone is saved at 1700000000.9 s and must be stored as 1700000000, cut
  // and not rounded.
  const Case cases[] = {
      {"fresh state", [&] { return s.SaveState(State{}); }, "state.json",
       "{\n  \"mode\": \"\",\n  \"node\": \"\",\n  \"tun\": false,\n  \"transparent\": false,\n"
       "  \"allow_lan\": false,\n  \"no_proxy\": false,\n  \"tags\": false,\n  \"proxy_set\": false\n}\n"},
      {"full state", [&] { return s.SaveState(full); }, "state.json",
       "{\n  \"mode\": \"global\",\n  \"node\": \"HK 01\",\n  \"tun\": true,\n  \"transparent\": true,\n"
       "  \"redir_port\": 7892,\n  \"redir_listen\": \"192.168.1.1\",\n  \"tproxy_port\": 7893,\n"
       "  \"real_ip_dns\": true,\n  \"stack\": \"gvisor\",\n  \"allow_lan\": true,\n  \"no_proxy\": true,\n"
       "  \"tags\": true,\n  \"main_group\": \"Proxy\",\n  \"proxy_set\": true,\n"
       "  \"proxy_saved\": {\n    \"http.host\": \"'corp'\",\n    \"mode\": \"'auto'\"\n  },\n"
       "  \"kde_proxy_set\": true,\n  \"kde_proxy_saved\": {\n    \"NoProxyFor\": \"\",\n    \"ProxyType\": \"2\"\n  },\n"
       "  \"kde_proxy_absent\": [\n    \"socksProxy\"\n  ],\n  \"kde_proxy_new_file\": true,\n  \"dns_mode\": \"custom\",\n"
       "  \"dns_servers\": [\n    \"1.1.1.1\",\n    \"8.8.8.8\"\n  ],\n  \"dns_no_hijack\": true,\n"
       "  \"update_checked_at\": 1700000000,\n  \"update_latest\": \"1.2.3\"\n}\n"},
      {"no rules", [&] { return s.SaveRules({}); }, "custom_rules.json", "[]\n"},
      {"rules",
       [&] {
         // One rule has front set and the other does not; both must write the key, so false is
         // never implied by its absence in a saved file.
         return s.SaveRules({{"DOMAIN-SUFFIX", "example.com", "DIRECT", true}, {"IP-CIDR", "10.0.0.0/8", "Proxy", false}});
       },
       "custom_rules.json",
       "[\n  {\n    \"type\": \"DOMAIN-SUFFIX\",\n    \"payload\": \"example.com\",\n    \"target\": \"DIRECT\",\n"
       "    \"front\": true\n  },\n  {\n    \"type\": \"IP-CIDR\",\n    \"payload\": \"10.0.0.0/8\",\n"
       "    \"target\": \"Proxy\",\n    \"front\": false\n  }\n]\n"},
      {"zone", [&] { return s.SaveZone("api.example:8443", system_clock::time_point(seconds(1700000000)) + std::chrono::milliseconds(900)); },
       "api_zone.json", R"({"host":"api.example:8443","at":1700000000})"},
      {"bare device", [&] { return s.SaveDevice({std::string(64, 'a'), false, {}}); }, "device.enc",
       R"({"id":")" + std::string(64, 'a') + R"("})"},
      {"trusted device", [&] { return s.SaveDevice({std::string(64, 'b'), true, {"k1", "k2"}}); }, "device.enc",
       R"({"id":")" + std::string(64, 'b') + R"(","trusted":true,"trusted_for":["k1","k2"]})"},
      {"bare pending login", [&] { return s.SavePendingLogin({"a@b.c", "email", "T1", "", 0, 0}); },
       "login_pending.enc", R"({"email":"a@b.c","kind":"email","ticket":"T1","expires_at":0})"},
      {"full pending login", [&] { return s.SavePendingLogin({"a@b.c", "email", "T1", "a***@b.c", 1700000600, 1700000060}); },
       "login_pending.enc",
       R"({"email":"a@b.c","kind":"email","ticket":"T1","masked_email":"a***@b.c","expires_at":1700000600,"resend_at":1700000060})"},
      {"no landing nodes", [&] { return s.SaveLanding({}); }, "landing.enc", "[]"},
      {"landing nodes",
       [&] { return s.SaveLanding({{"L1", "type: ss\n", "HK", "", ""}, {"L2", "type: vmess\n", "", "after", "L1"}}); },
       "landing.enc",
       R"([{"name":"L1","rawYaml":"type: ss\n","relay":"HK"},{"name":"L2","rawYaml":"type: vmess\n","relay":"","position":"after","after":"L1"}])"},
      {"profile", [&] { return s.SaveProfile("# flag=tags\nproxies: []\n"); }, "profile.enc",
       "# flag=tags\nproxies: []\n"},
  };
  for (const auto& c : cases) {
    auto r = c.save();
    // Stops at a failed save, since the file on disk could then be the one an earlier case wrote.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(content(c.file), c.want) << c.name;
    // The owner-only mode is required of the plain JSON files as well as of the containers, and
    // also when a save replaces an existing file.
    EXPECT_EQ(modeOf(s.Path(c.file)), 0600u) << c.name;
  }
}

TEST_F(StoreRecords, CredentialsLayoutAndSaveTime) {
  // The two clock readings bracket the save. The 5 passed in as the save time must be ignored: a
  // stored 5 would fall far below the first reading.
  int64_t before = nowUnix();
  ASSERT_TRUE(s.SaveCredentials({"a@b.c", "tok", "https://sub/x", 5}));
  int64_t after = nowUnix();
  auto c = s.LoadCredentials();
  ASSERT_TRUE(c);
  EXPECT_GE(c->SavedAt, before);
  EXPECT_LE(c->SavedAt, after);
  // The expected text takes its time from the loaded record, as the exact second is not known
  // beforehand. The comparison still fixes key order, indentation and the final newline.
  EXPECT_EQ(content("credentials.enc"), "{\n  \"email\": \"a@b.c\",\n  \"auth_data\": \"tok\",\n"
                                        "  \"subscribe_url\": \"https://sub/x\",\n  \"saved_at\": " +
                                            std::to_string(c->SavedAt) + "\n}\n");
  EXPECT_TRUE(s.LoggedIn());
}

TEST_F(StoreRecords, RoundTrips) {
  // Starts from a loaded state, not from State{}: loading replaces a blank mode with "rule", so a
  // saved blank would not come back equal.
  State st = s.LoadState();
  st.Node = "JP";
  st.DNSServers = {"9.9.9.9"};
  st.RedirPort = 1234;
  // These gateway fields are missing from the layout test, so this round trip is what covers their
  // names and types.
  st.Gateway = true;
  st.LanIfs = {"br-lan", "br-guest"};
  st.Firewall = "iptables";
  st.GatewayApplied = true;
  ASSERT_TRUE(s.SaveState(st));
  EXPECT_EQ(s.LoadState(), st);

  std::vector<Rule> rules = {{"DOMAIN", "a.example", "DIRECT", false}, {"GEOIP", "CN", "DIRECT", true}};
  ASSERT_TRUE(s.SaveRules(rules));
  // The fallback is an empty list, which differs from the saved rules. A load error therefore
  // fails the comparison rather than passing unnoticed.
  EXPECT_EQ(s.LoadRules().value_or(std::vector<Rule>{}), rules);

  // The angle brackets and line breaks check that JSON escaping is undone exactly on the way back.
  std::vector<Landing> landing = {{"L<1>", "name: x\ntype: ss\n", "HK", "top", ""}};
  ASSERT_TRUE(s.SaveLanding(landing));
  EXPECT_EQ(s.LoadLanding().value_or(std::vector<Landing>{}), landing);

  // The expiry lies ahead of the clock because loading discards and deletes a login that is long
  // expired.
  PendingLogin p{"a@b.c", "two_factor", "T", "", nowUnix() + 600, nowUnix() + 60};
  ASSERT_TRUE(s.SavePendingLogin(p));
  EXPECT_EQ(s.LoadPendingLogin().value_or(PendingLogin{}), p);

  DeviceInfo d{std::string(64, 'c'), true, {AccountKey("a@b.c")}};
  ASSERT_TRUE(s.SaveDevice(d));
  auto loaded = s.LoadDevice();
  ASSERT_TRUE(loaded) << loaded.error().message();
  const DeviceInfo& gotDevice = *loaded;
  EXPECT_EQ(gotDevice, d);
  EXPECT_TRUE(gotDevice.TrustedBy(AccountKey(" A@B.C ")));
  EXPECT_FALSE(gotDevice.TrustedBy(AccountKey("x@b.c")));

  // A stamp of 42 seconds after the epoch is decades old and still loads: LoadZone does not judge
  // age, that is left to ZoneCache::Fresh.
  ASSERT_TRUE(s.SaveZone("h:1", system_clock::time_point(seconds(42))));
  EXPECT_EQ(s.LoadZone(), (ZoneCache{"h:1", 42}));
  // Clearing must delete the file itself, so both the load and the path are checked.
  s.ClearZone();
  EXPECT_FALSE(s.LoadZone());
  EXPECT_FALSE(pathExists(s.Path("api_zone.json")));

  ASSERT_TRUE(s.SaveProfile("a: 1\n"));
  EXPECT_EQ(s.LoadProfile().value_or("<error>"), "a: 1\n");
}

TEST_F(StoreRecords, ErrorTextsNameTheCommand) {
  // The command name comes from the brand header, so these texts follow a change of name without
  // an edit here.
  const std::string cli(brand::CLIName);
  EXPECT_EQ(ErrNotLoggedIn.message(), "not logged in (run `" + cli + " login` first)");
  EXPECT_EQ(ErrLandingUnreadable.message(), "landing.enc cannot be decrypted (device key changed); it will be "
                                            "replaced on the next `" + cli + " landing add`");
}

TEST_F(StoreRecords, CredentialsThatDoNotCount) {
  struct Case {
    const char* name;
    // Returns nothing because gtest's fatal assertions, used inside these lambdas, compile only in
    // functions returning void.
    std::function<void()> setup;
  };
  // Whatever is wrong, the caller must see one and the same error. The last two cases hold a
  // usable token and URL, so it is the container that rules them out, not the content.
  const Case cases[] = {
      {"missing", [] {}},
      {"empty subscription URL",
       [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", R"({"auth_data":"tok","subscribe_url":""})")); }},
      {"empty token", [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", R"({"auth_data":"","subscribe_url":"u"})")); }},
      {"not JSON", [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", "tok")); }},
      {"wrong type", [&] { ASSERT_TRUE(writeEncrypted(s, "credentials.enc", R"({"auth_data":"t","subscribe_url":"u","saved_at":"x"})")); }},
      {"not a container", [&] { writeFile(s.Path("credentials.enc"), R"({"auth_data":"t","subscribe_url":"u"})"); }},
      {"another machine", [&] { writeFile(s.Path("credentials.enc"), foreignContainer(R"({"auth_data":"t","subscribe_url":"u"})")); }},
  };
  for (const auto& c : cases) {
    c.setup();
    auto r = s.LoadCredentials();
    ASSERT_FALSE(r) << c.name;
    // The error is wrapped once more before the check, so the match must look through the chain of
    // causes and not just at the outermost error.
    EXPECT_TRUE(is(Error::Wrap("outer", r.error()), ErrNotLoggedIn)) << c.name;
    EXPECT_FALSE(s.LoggedIn()) << c.name;
    // Gives the next case a clean start. In the "missing" case there is nothing to delete, which
    // fs::remove reports as false and not as an error.
    fs::remove(s.Path("credentials.enc"));
  }
}

TEST_F(StoreRecords, DeviceIdentityIsRepairedWhenUnusable) {
  // A well-formed identity. The last three cases embed it in a file of the wrong kind, so finding
  // it in the result would mean that the store had accepted content it must reject.
  const std::string good(64, 'd');
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"upper-case digits", [&] { ASSERT_TRUE(s.SaveDevice({std::string(64, 'D'), false, {}})); }},
      {"63 digits", [&] { ASSERT_TRUE(s.SaveDevice({std::string(63, 'd'), false, {}})); }},
      {"not JSON", [&] { ASSERT_TRUE(writeEncrypted(s, "device.enc", good)); }},
      {"not a container", [&] { writeFile(s.Path("device.enc"), R"({"id":")" + good + "\"}"); }},
      {"another machine", [&] { writeFile(s.Path("device.enc"), foreignContainer(R"({"id":")" + good + "\"}")); }},
  };
  for (const auto& c : cases) {
    c.setup();
    auto loaded = s.LoadDevice();
    ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
    const DeviceInfo& d = *loaded;
    EXPECT_TRUE(isLowerHex(d.ID, 64)) << c.name << ": " << d.ID;
    EXPECT_NE(d.ID, good) << c.name;
    EXPECT_TRUE(d.TrustedFor.empty()) << c.name;
    // A second load must give the same identity. If the first had made one up without saving it,
    // every load would yield a different device.
    auto again = s.LoadDevice();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, d.ID) << c.name << ": the new identity was not saved";
    fs::remove(s.Path("device.enc"));
  }
}

TEST_F(StoreRecords, DeviceFileErrors) {
  // A directory under this name makes the read fail for a reason other than a missing file. That
  // must be reported, not answered with a new identity, which would throw away one that may still
  // be there.
  fs::create_directory(s.Path("device.enc"));
  auto unreadable = s.LoadDevice();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read device id: read " + s.Path("device.enc") + ": is a directory");
  fs::remove(s.Path("device.enc"));

  // Saving the new identity fails: the identity is still handed out, with a warning.
  std::string got = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes are too few for the container, so the write fails. SIGXFSZ is ignored first
    // because its default action kills the process before the error can be returned. The hard
    // limit is lowered too, and an unprivileged process cannot raise it again, so this belongs
    // inside the inChild callback.
    struct rlimit lim = {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    std::string warning;
    s.Warn = [&](const std::string& w) { warning = w; };
    auto fresh = s.LoadDevice();
    // Identity and warning travel back as one string. The identity is hexadecimal, so the first
    // '|' is sure to be the separator even if the warning contains another.
    return fresh.value_or(DeviceInfo{}).ID + "|" + warning;
  });
  auto bar = got.find('|');
  ASSERT_NE(bar, std::string::npos) << got;
  EXPECT_TRUE(isLowerHex(got.substr(0, bar), 64)) << got;
  EXPECT_TRUE(got.substr(bar + 1).starts_with("device id: write device.enc: ")) << got;
  // The failed write must not leave a cut-off file under the final name, where the next load would
  // find it.
  EXPECT_FALSE(pathExists(s.Path("device.enc")));
}

TEST_F(StoreRecords, PendingLoginGraceAndShredding) {
  // Read once, so the cases share one reference. A login 100 s past its expiry must still load and
  // one 121 s past must not, which puts the end of the grace period between the two. The gap
  // leaves the first case some seconds to spare on a slow machine, and the second can only grow
  // older.
  const int64_t now = nowUnix();
  struct Case {
    const char* name;
    std::string plain;  // the decrypted content; "" = written as garbage, not a container
    bool valid;
  };
  // The expiry comes first so that most cases need to give nothing else. Zero or a negative number
  // means no expiry, which lets the empty-field cases fail for their empty field alone.
  auto pending = [](int64_t expires, const char* ticket = "T", const char* email = "a@b.c") {
    return sprintf(R"({"email":"%s","kind":"email","ticket":"%s","expires_at":%d})", email, ticket, expires);
  };
  const Case cases[] = {
      {"expired 100 s ago", pending(now - 100), true},
      {"expired 121 s ago", pending(now - 121), false},
      {"no expiry", pending(0), true},
      {"negative expiry", pending(-5), true},
      {"expires later", pending(now + 600), true},
      {"empty ticket", pending(0, ""), false},
      {"empty e-mail", pending(0, "T", ""), false},
      {"not JSON", "ticket=T", false},
      {"not a container", "", false},
  };
  for (const auto& c : cases) {
    // An empty string selects the raw write, since anything passed to writeEncrypted would become
    // a proper container.
    if (c.plain.empty()) writeFile(s.Path("login_pending.enc"), "garbage that is no container");
    else ASSERT_TRUE(writeEncrypted(s, "login_pending.enc", c.plain));
    auto r = s.LoadPendingLogin();
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (c.valid) {
      EXPECT_EQ(r->Ticket, "T") << c.name;
      // Loading does not use the record up: a valid login stays on disk for another attempt.
      EXPECT_TRUE(pathExists(s.Path("login_pending.enc"))) << c.name;
    } else {
      // An unusable login looks the same to the caller as none at all, and its file must already
      // be gone when the error is returned.
      EXPECT_TRUE(is(r.error(), ErrNotExist)) << c.name;
      EXPECT_FALSE(pathExists(s.Path("login_pending.enc"))) << c.name << ": not shredded";
    }
    fs::remove(s.Path("login_pending.enc"));
  }
  auto none = s.LoadPendingLogin();
  ASSERT_FALSE(none);
  EXPECT_TRUE(is(none.error(), ErrNotExist));

  ASSERT_TRUE(s.SavePendingLogin({"a@b.c", "email", "T", "", 0, 0}));
  s.ClearPendingLogin();
  EXPECT_FALSE(pathExists(s.Path("login_pending.enc")));
}

TEST_F(StoreRecords, StateLoadsWithDefaultsAndSurvivesBadFields) {
  // What a load yields without a file. This is not State{}, whose mode is blank, as the "fresh
  // state" layout shows.
  auto defaults = [] {
    State d;
    d.Mode = "rule";
    d.DNSMode = "auto";
    return d;
  };
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::function<void(State&)> want;  // changes to the defaults
  };
  // Damage is handled at two levels. Text that is not a JSON object gives the defaults with both
  // proxy flags set, except null, which counts as an empty object. Inside an object, a bad field
  // is dropped by itself and its neighbours are kept.
  const Case cases[] = {
      {"missing", std::nullopt, [](State&) {}},
      {"empty mode", R"({"mode":""})", [](State&) {}},
      // Damaged: defaults, with the desktop proxy counted as ours.
      {"not JSON", "mode=global", [](State& s) { s.ProxySet = s.KdeProxySet = true; }},
      {"a list", R"(["global"])", [](State& s) { s.ProxySet = s.KdeProxySet = true; }},
      {"null", "null", [](State&) {}},
      {"wrong types beside good fields",
       R"({"mode":"global","tun":"yes","node":"HK","redir_port":"7892","dns_servers":["1.1.1.1",2],"allow_lan":true,"tproxy_port":1.5})",
       [](State& s) {
         s.Mode = "global";
         s.Node = "HK";
         s.AllowLAN = true;
       }},
      {"unknown keys and a port out of range", R"({"future":1,"redir_port":99999999999,"dns_mode":"custom"})",
       [](State& s) { s.DNSMode = "custom"; }},
      {"lists and numbers",
       R"({"dns_mode":"dnsmasq","dns_servers":["a","b"],"update_checked_at":-3,"tproxy_port":7893})",
       [](State& s) {
         s.DNSMode = "dnsmasq";
         s.DNSServers = {"a", "b"};
         // A negative time is a valid integer and is taken over unchanged.
         s.UpdateCheckedAt = -3;
         s.TProxyPort = 7893;
       }},
  };
  for (const auto& c : cases) {
    // Removed up front because a case without content needs the file to be absent, not left over
    // from the case before.
    fs::remove(s.Path("state.json"));
    if (c.file) writeFile(s.Path("state.json"), *c.file);
    State want = defaults();
    c.want(want);
    EXPECT_EQ(s.LoadState(), want) << c.name;
  }
}

TEST_F(StoreRecords, RulesFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::vector<Rule> want;
    std::string errPrefix;  // "" = success
  };
  // Stricter than the state file. An entry lacking its type or target is dropped quietly, but a
  // value of the wrong type, such as "yes" for front, fails the whole load. A missing front reads
  // as false.
  const Case cases[] = {
      {"missing", std::nullopt, {}, ""},
      {"null", "null", {}, ""},
      {"incomplete entries dropped",
       R"([{"type":"DOMAIN","payload":"a","target":"DIRECT"},{"type":"DOMAIN","payload":"b"},{"type":"","payload":"c","target":"X"},{"type":"GEOIP","payload":"CN","target":"DIRECT","front":true}])",
       {{"DOMAIN", "a", "DIRECT", false}, {"GEOIP", "CN", "DIRECT", true}},
       ""},
      {"not JSON", "[{", {}, "parse custom_rules.json: "},
      {"not a list", R"({"type":"DOMAIN"})", {}, "parse custom_rules.json: "},
      {"wrong type", R"([{"type":"DOMAIN","payload":"a","target":"DIRECT","front":"yes"}])", {},
       "parse custom_rules.json: "},
  };
  for (const auto& c : cases) {
    fs::remove(s.Path("custom_rules.json"));
    if (c.file) writeFile(s.Path("custom_rules.json"), *c.file);
    auto r = s.LoadRules();
    if (c.errPrefix.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.errPrefix)) << c.name << ": " << r.error().message();
    }
  }
  fs::remove(s.Path("custom_rules.json"));
  // A read failure must keep its own text, without the "parse" prefix, so that it is not mistaken
  // for bad content.
  fs::create_directory(s.Path("custom_rules.json"));
  auto unreadable = s.LoadRules();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "read " + s.Path("custom_rules.json") + ": is a directory");
}

TEST_F(StoreRecords, LandingFile) {
  // A missing file means an empty list. The fallback holds one node on purpose: an error would
  // then compare unequal instead of looking like success.
  EXPECT_EQ(s.LoadLanding().value_or(std::vector<Landing>{Landing{"x", "", "", "", ""}}), std::vector<Landing>{});

  // Nodes without a name or without YAML are skipped, and the good one beside them still loads,
  // its absent relay read as "".
  ASSERT_TRUE(writeEncrypted(s, "landing.enc",
                               R"([{"name":"A","rawYaml":"type: ss\n"},{"name":"","rawYaml":"y"},{"name":"B","rawYaml":""}])"));
  EXPECT_EQ(s.LoadLanding().value_or(std::vector<Landing>{}), (std::vector<Landing>{{"A", "type: ss\n", "", "", ""}}));

  struct Case {
    const char* name;
    std::string file;  // raw file bytes
    // Tells the two kinds of failure apart: true where the content decrypts but is not a JSON
    // list, false where the container itself is refused. In the true cases the prefix is empty and
    // so matches any text.
    bool unreadableSentinel;
    std::string errPrefix;
  };
  const Case cases[] = {
      {"not JSON", encrypt(s, "[{").value_or(""), true, ""},
      {"not a list", encrypt(s, R"({"name":"A"})").value_or(""), true, ""},
      {"another machine", foreignContainer("[]"), false, "decrypt failed (wrong machine / corrupted): "},
      {"not a container", "[]", false, "not zol-encrypted data"},
  };
  for (const auto& c : cases) {
    writeFile(s.Path("landing.enc"), c.file);
    auto r = s.LoadLanding();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(is(r.error(), ErrLandingUnreadable), c.unreadableSentinel) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.errPrefix)) << c.name << ": " << r.error().message();
  }
}

TEST_F(StoreRecords, ZoneCache) {
  struct LoadCase {
    const char* name;
    std::string file;
  };
  // A broken cache gives no result rather than an error. The empty host is well-formed JSON but
  // names nothing to connect to.
  const LoadCase broken[] = {{"empty host", R"({"host":"","at":5})"}, {"not JSON", "host"}, {"wrong type", R"({"host":"h","at":"5"})"}};
  for (const auto& c : broken) {
    writeFile(s.Path("api_zone.json"), c.file);
    EXPECT_FALSE(s.LoadZone()) << c.name;
  }

  const auto t0 = system_clock::time_point(seconds(1700000000));
  const ZoneCache z{"h", 1700000000};
  const seconds day(24 * 3600);
  struct FreshCase {
    const char* name;
    system_clock::time_point now;
    bool fresh;
  };
  // An entry is fresh from age zero up to, but not including, the limit: 86399.999 s passes and
  // 86400 s does not. At half a second in the future the age is -0.5 s, which whole seconds would
  // cut to 0 and let through, so the comparison must keep the fraction.
  const FreshCase cases[] = {
      {"just written", t0, true},
      {"just before a day", t0 + day - std::chrono::milliseconds(1), true},
      {"a day old", t0 + day, false},
      {"half a second in the future", t0 - std::chrono::milliseconds(500), false},
      {"an hour in the future", t0 - seconds(3600), false},
  };
  for (const auto& c : cases) EXPECT_EQ(z.Fresh(c.now, day), c.fresh) << c.name;
}

TEST_F(StoreRecords, ControllerSecret) {
  auto a = s.NewControllerSecret();
  // The second call must replace the first secret, which is why the file and ExistingSecret are
  // compared with b below.
  auto b = s.NewControllerSecret();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(isLowerHex(*a, 32)) << *a;
  EXPECT_NE(*a, *b);
  // The file ends in a newline that is not part of the secret; ExistingSecret has to strip it.
  EXPECT_EQ(readFile(s.Path("controller_secret")), *b + "\n");
  EXPECT_EQ(modeOf(s.Path("controller_secret")), 0600u);
  EXPECT_EQ(s.ExistingSecret(), *b);

  // Capitals are accepted when reading, although new secrets are made in lower case, and the text
  // comes back with its case unchanged.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string want;
  };
  // The surrounding white space goes first, then exactly 32 hexadecimal digits must remain.
  // Anything else reads as "", the same as no file.
  const Case cases[] = {
      {"with newline and mixed case", hex32 + "\n", hex32},
      {"surrounded by spaces", "  " + hex32 + "\t\n", hex32},
      {"31 characters", hex32.substr(1) + "\n", ""},
      {"33 characters", hex32 + "0\n", ""},
      {"not hexadecimal", "g" + hex32.substr(1), ""},
      {"missing", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    fs::remove(s.Path("controller_secret"));
    if (c.file) writeFile(s.Path("controller_secret"), *c.file);
    EXPECT_EQ(s.ExistingSecret(), c.want) << c.name;
  }
}

TEST(StoreAccountKey, NormalisesTheAddress) {
  // First 8 bytes of SHA-256 of the normalised address, computed elsewhere.
  struct Case {
    const char* email;
    const char* want;
  };
  // The first three spellings must share one key. The third is padded with a no-break space and an
  // ideographic space, so trimming has to know Unicode white space and not just the ASCII kind.
  const Case cases[] = {
      {"user@example.com", "b4c9a289323b21a0"},
      {"  User@Example.COM \n", "b4c9a289323b21a0"},
      {"\u00A0USER@example.com\u3000", "b4c9a289323b21a0"},
      {"\u00DCN\u00CFCODE@example.com", "96cc00c8f00c5fd7"},
  };
  for (const auto& c : cases) EXPECT_EQ(AccountKey(c.email), c.want) << c.email;
}

TEST_F(StoreRecords, ClearCredentialsKeepsSettingsAndIdentity) {
  ASSERT_TRUE(s.SaveCredentials({"a@b.c", "tok", "u", 0}));
  ASSERT_TRUE(s.SaveProfile("p: 1\n"));
  auto secret = s.NewControllerSecret();
  ASSERT_TRUE(secret);
  ASSERT_TRUE(s.SavePendingLogin({"a@b.c", "email", "T", "", 0, 0}));
  auto loadedDevice = s.LoadDevice();
  ASSERT_TRUE(loadedDevice);
  const DeviceInfo& device = *loadedDevice;
  ASSERT_TRUE(s.SaveState(State{}));
  ASSERT_TRUE(s.SaveRules({}));
  ASSERT_TRUE(s.SaveLanding({}));
  ASSERT_TRUE(s.SaveZone("h", system_clock::now()));
  // Planted by hand under plain names. The first three must vanish with the sign-in, while the
  // process id files and the log must stay.
  for (const char* name : {"credentials.json", "profile.yaml", "runtime.yaml", "mihomo.pid", "daemon.pid", "mihomo.log"}) {
    writeFile(s.Path(name), "x");
  }
  // The runtime file contains the controller secret, so it has to go together with the secret
  // file.
  auto runtime = s.WriteRuntime("secret: " + *secret + "\n");
  ASSERT_TRUE(runtime);

  ASSERT_TRUE(s.ClearCredentials());
  EXPECT_FALSE(s.LoggedIn());
  EXPECT_EQ(s.ExistingSecret(), "");
  EXPECT_FALSE(pathExists(*runtime));
  // The full listing is compared, so a leftover credential file fails the test just as a lost
  // settings file does.
  EXPECT_EQ(listDir(dataDir), (std::vector<std::string>{"api_zone.json", "custom_rules.json", "daemon.pid",
                                                        "device.enc", "landing.enc", "mihomo.log", "mihomo.pid",
                                                        "state.json"}));
  // Compares the whole record, so the trust list has to survive signing out along with the
  // identity.
  EXPECT_EQ(s.LoadDevice().value_or(DeviceInfo{}), device);
}

// What is known of the cached profile: a counter the host did not give is
// null, never 0; the record goes with the sign-in.
TEST_F(StoreRecords, ProfileMetaLayoutAndUnknownCounters) {
  ProfileMeta m;
  m.DownloadedAt = 1700000000;
  m.UpdateInterval = 43200;
  m.HasUserInfo = true;
  // Zero is a value the host did give and is written as 0. Download and Expire are left unset and
  // must appear as null.
  m.Upload = 0;
  m.Total = 5;
  m.Failures = 2;
  m.FailingSince = 1700000100;
  m.FailedAt = 1700000400;
  m.LastError = "subscription download failed (HTTP 500)";
  ASSERT_TRUE(s.SaveProfileMeta(m));
  EXPECT_EQ(content("profile_meta.json"),
            "{\n  \"downloaded_at\": 1700000000,\n  \"update_interval\": 43200,\n  \"userinfo\": {\n"
            "    \"upload\": 0,\n    \"download\": null,\n    \"total\": 5,\n    \"expire\": null\n  },\n"
            "  \"failures\": 2,\n  \"failing_since\": 1700000100,\n  \"failed_at\": 1700000400,\n"
            "  \"last_error\": \"subscription download failed (HTTP 500)\"\n}\n");
  // Equality also covers the unset counters: null has to load as unknown again, not as 0.
  EXPECT_EQ(s.LoadProfileMeta(), std::optional<ProfileMeta>(m));

  // With nothing but a download time, the other keys are left out, including the whole userinfo
  // object, because HasUserInfo is not set.
  ProfileMeta bare;
  bare.DownloadedAt = 1700000000;
  ASSERT_TRUE(s.SaveProfileMeta(bare));
  EXPECT_EQ(content("profile_meta.json"), "{\n  \"downloaded_at\": 1700000000\n}\n");
  EXPECT_EQ(s.LoadProfileMeta(), std::optional<ProfileMeta>(bare));

  // Unlike the state file, one field of the wrong type discards the whole record, even when it
  // sits inside userinfo.
  for (const char* damaged : {"{", "[]", R"({"userinfo": 3})", R"({"userinfo": {"upload": "1"}})"}) {
    writeFile(s.Path("profile_meta.json"), damaged);
    EXPECT_EQ(s.LoadProfileMeta(), std::nullopt) << damaged;
  }
  ASSERT_TRUE(s.SaveCredentials({"a@b.c", "tok", "u", 0}));
  // Puts a valid record back after the damaged ones, so the deletion is checked on a file as the
  // store writes it.
  ASSERT_TRUE(s.SaveProfileMeta(m));
  ASSERT_TRUE(s.ClearCredentials());
  EXPECT_FALSE(pathExists(s.Path("profile_meta.json")));
}

}  // namespace
}  // namespace zol::store::testing
