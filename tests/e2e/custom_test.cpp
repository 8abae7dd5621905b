// rule and landing as a user drives them: with no core, and against the
// stand-in core started by `up`, where every change is hot-reloaded and a
// refused reload puts the previous list back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "fixture.h"

namespace zol::e2e {
namespace {

using nlohmann::json;

// Commands end with this text in the place where "(reloaded)" stands when a core took the change.
// The tests compare whole output lines, so a reworded message in the CLI has to be changed here as
// well.
const std::string kNotRunning = "(core not running: takes effect on next zol-cli up)";

// The two groups differ on purpose of the placement checks: Proxy holds both nodes and serves as
// the main list, Japan holds JP 02 alone. The DOMAIN-SUFFIX and MATCH rules are the landmarks
// between which front and back custom rules are looked for.
const std::string kProfile =
    "proxies:\n"
    "  - {name: HK 01, type: ss, server: 127.0.0.1, port: 10001, cipher: aes-128-gcm, password: nodepass}\n"
    "  - {name: JP 02, type: ss, server: 127.0.0.1, port: 10002, cipher: aes-128-gcm, password: nodepass}\n"
    "proxy-groups:\n"
    "  - {name: Proxy, type: select, proxies: [HK 01, JP 02]}\n"
    "  - {name: Japan, type: select, proxies: [JP 02]}\n"
    "rules:\n"
    "  - DOMAIN-SUFFIX,example.com,Proxy\n"
    "  - MATCH,DIRECT\n";

// Landing YAML with a password worth hiding.
std::string landingYAML(const std::string& password, int port = 20001) {
  // The text is a complete mapping ending in a newline, so the size tests can pad it with newlines
  // or spaces and still have valid YAML. A second node gets another port and password, which lets
  // the password checks tell the two apart.
  return "type: ss\nserver: 198.51.100.7\nport: " + std::to_string(port) +
         "\ncipher: aes-128-gcm\npassword: " + password + "\n";
}

// Tests drive the CLI through zol() and then check the result from outside it: the stored files,
// the configuration the core was offered (configPuts), the file it was started with (runtimeFile)
// and the groups it serves (members).
class CustomE2E : public Fixture {
 protected:
  void SetUp() override {
    // A fatal assertion ends just the function it stands in. Without this wrapper a failed base
    // SetUp would return here and the test would carry on with a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    ASSERT_TRUE(std::filesystem::exists(standinCore())) << standinCore();
    ::mkdir(data().c_str(), 0700);
    // The account is registered but not signed in. Until startCore() logs in there is no cached
    // subscription, which is why the tests without a core see no warnings about unknown targets,
    // relays or anchors.
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = kProfile});
  }

  // Signed in, the stand-in core started.
  void startCore(const std::vector<std::string>& extra = {}) {
    // Login comes first, since the groups and nodes the core is checked for come from the
    // account's profile. The call below must stay qualified: this method hides the base one, and
    // an unqualified startCore(extra) would call itself without end.
    ASSERT_NO_FATAL_FAILURE(login());
    ASSERT_NO_FATAL_FAILURE(Fixture::startCore(extra));
  }

  // The configuration reloads the core received, in order: status and the
  // configuration text sent.
  std::vector<std::pair<int, std::string>> configPuts() const {
    std::vector<std::pair<int, std::string>> out;
    // The loop takes copies because operator[] on a non-const json adds a null for an absent key.
    // A request without "method" or "path" then compares unequal and is skipped, whereas a const
    // lookup of an absent key is undefined.
    for (json j : coreRequests()) {
      if (j["method"] != "PUT" || j["path"] != "/configs") continue;
      // Exceptions are off, so a body that is not JSON gives a discarded value, which is no
      // object. Such a request still gets an entry, with an empty payload, and the number and
      // order of reloads stay right.
      json body = json::parse(j["body"].get<std::string>(), nullptr, false);
      std::string payload = body.is_object() && body.contains("payload") ? body["payload"].get<std::string>() : "";
      out.emplace_back(j["status"].get<int>(), payload);
    }
    return out;
  }
  std::vector<int> reloads() const {
    std::vector<int> out;
    for (const auto& [status, payload] : configPuts()) out.push_back(status);
    return out;
  }
  // The runtime configuration the core was started with (its -f argument).
  std::string runtimeFile() const {
    // The path is taken from the live process and the file is read anew on every call. After a hot
    // reload the result is therefore what was written since, although the command line still dates
    // from the start.
    std::string cmd = readFile("/proc/" + std::to_string(corePid()) + "/cmdline");
    std::vector<std::string> args;
    // Arguments in cmdline each end in a NUL. For "core\0-f\0/x\0" the loop cuts at 4, 7 and 10,
    // giving "core", "-f" and "/x", and stops at p = 11, the size. If the last NUL is absent, the
    // rest of the text becomes the last argument.
    for (size_t p = 0; p < cmd.size();) {
      size_t z = cmd.find('\0', p);
      args.push_back(cmd.substr(p, z - p));
      p = z == std::string::npos ? cmd.size() : z + 1;
    }
    // The bound i + 1 keeps a trailing -f without a value from reading past the end of args.
    for (size_t i = 0; i + 1 < args.size(); i++)
      if (args[i] == "-f") return readFile(args[i + 1]);
    ADD_FAILURE() << "no -f in the core's command line";
    return "";
  }
  // The members of a group as the running core lists them.
  std::vector<std::string> members(const std::string& group) {
    // Trailing newlines are stripped because the secret goes into an HTTP header, where a line
    // break would end the header early.
    std::string secret = readFile(dataFile("controller_secret"));
    while (!secret.empty() && secret.back() == '\n') secret.pop_back();
    // The wildcard for --noproxy keeps proxy variables in the environment from diverting this
    // loopback request. The group name goes into the URL unescaped, so callers must pass names
    // that need no escaping, such as Proxy or Japan.
    Outcome r = run({"-s", "--noproxy", "*", "-H", "Authorization: Bearer " + secret,
                     "http://127.0.0.1:" + kControllerPort + "/proxies/" + group},
                    {.program = "/usr/bin/curl"});
    json j = json::parse(r.out, nullptr, false);
    // An empty or non-JSON answer also lands here, as the parse does not throw. ADD_FAILURE is
    // used since ASSERT macros cannot stand in a function that returns a value; the test goes on
    // and its own comparison fails against the empty list.
    if (!j.is_object() || !j.contains("all")) {
      ADD_FAILURE() << "no members for " << group << ": " << r.out << r.err;
      return {};
    }
    return j["all"].get<std::vector<std::string>>();
  }
  // The main list as `node list` shows it; nothing while the node command is
  // not part of this build.
  std::optional<std::vector<std::string>> nodeList() {
    Outcome r = zol({"node", "list", "--json"});
    // nullopt means the command is absent and lets the caller skip its comparison. A broken answer
    // returns an empty list instead, so it is compared and fails rather than passing as absent.
    if (r.err.find("not available in this build yet") != std::string::npos) return std::nullopt;
    EXPECT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    if (!j.is_object() || !j.contains("nodes")) {
      ADD_FAILURE() << "node list: " << r.out << r.err;
      return std::vector<std::string>{};
    }
    return j["nodes"].get<std::vector<std::string>>();
  }
  json listJSON(const std::string& cmd) {
    Outcome r = zol({cmd, "list", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }
};

// ---- without a running core ----

TEST_F(CustomE2E, RulesWithoutACore) {
  Outcome empty = zol({"rule"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "(no custom rules)\n");
  // With no subscription cached the targets are just the two built-in ones;
  // RuleChangesReloadTheRunningCore sees the proxy groups added to them.
  EXPECT_EQ(json::parse(zol({"rule", "list", "--json"}).out),
            json::parse(R"({"rules": [], "targets": ["DIRECT", "REJECT"]})"));

  // No profile cached: a made-up target gives no warning.
  Outcome add = zol({"rule", "add", "--type", " domain-suffix ", "--payload", "example.org", "--target", "MadeUp"});
  EXPECT_EQ(add.code, 0) << add.err;
  // The type was given as " domain-suffix " and comes back trimmed and in upper case. That normal
  // form is what the duplicate check below meets.
  EXPECT_EQ(add.out, "Rule added: DOMAIN-SUFFIX,example.org,MadeUp " + kNotRunning + "\n");
  EXPECT_EQ(add.err, "");

  Outcome dup = zol({"rule", "add", "--type=DOMAIN-SUFFIX", "--payload=example.org", "--target=MadeUp"});
  EXPECT_EQ(dup.code, 1);
  EXPECT_EQ(dup.err, "error: rule already exists: DOMAIN-SUFFIX,example.org,MadeUp\n");
  // The side is part of a rule's identity: the same type, payload and target is refused a second
  // time at the front but accepted at the back.
  Outcome back = zol({"rule", "add", "--back", "--type=DOMAIN-SUFFIX", "--payload=example.org", "--target=MadeUp"});
  EXPECT_EQ(back.code, 0) << back.err;
  // This third rule makes the valid indexes 0 to 2, the range quoted in the index errors of the
  // table below.
  ASSERT_EQ(zol({"rule", "add", "--type", "ip-cidr", "--payload", "10.0.0.0/8", "--target", "DIRECT"}).code, 0);

  // Refusals store nothing.
  const std::string stored = readFile(dataFile("custom_rules.json"));
  struct Bad {
    std::vector<std::string> args;
    std::string err;
  };
  // A wrong type is quoted as typed, leading space included. An absent --target gives the same
  // message as one with a line break. Index 3 is the first past the end, and "--" ends the options
  // so that -1 arrives as an index and not as a flag.
  const Bad bad[] = {
      {{"add", "--type", " dommain", "--payload", "a", "--target", "DIRECT"},
       "error: invalid --type \" dommain\" (allowed: DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, "
       "IP-CIDR6, GEOIP, GEOSITE, SRC-IP-CIDR, DST-PORT, SRC-PORT, PROCESS-NAME)\n"},
      {{"add", "--type", "DOMAIN", "--payload", "a.com,b", "--target", "DIRECT"},
       "error: --payload is required and must not contain commas or newlines\n"},
      {{"add", "--type", "DOMAIN", "--payload", "a.com\nMATCH", "--target", "DIRECT"},
       "error: --payload is required and must not contain commas or newlines\n"},
      {{"add", "--type", "DOMAIN", "--payload", "a.com", "--target", "DIR\r\nECT"},
       "error: --target is required and must not contain commas or newlines\n"},
      {{"add", "--type", "DOMAIN", "--payload", "a.com"},
       "error: --target is required and must not contain commas or newlines\n"},
      {{"remove"}, "error: usage: rule remove <index>\n"},
      {{"remove", "3"}, "error: invalid rule index \"3\" (0..2)\n"},
      {{"rm", "--", "-1"}, "error: invalid rule index \"-1\" (0..2)\n"},
      {{"del", "one"}, "error: invalid rule index \"one\" (0..2)\n"},
      {{"drop"}, "error: unknown rule subcommand \"drop\" (list|add|remove|clear)\n"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args{"rule"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    Outcome r = zol(args);
    // The expected message is printed with a failure because it identifies the row of the table.
    EXPECT_EQ(r.code, 1) << b.err;
    EXPECT_EQ(r.err, b.err);
  }
  // One comparison after the loop covers all rows: had any refused command written to the file,
  // its bytes would differ here.
  EXPECT_EQ(readFile(dataFile("custom_rules.json")), stored);

  Outcome list = zol({"rule", "ls"});
  // The list keeps the order of adding and numbers both sides together, so the back rule stands
  // between two front ones. These numbers are what remove takes.
  EXPECT_EQ(list.out,
            "  0  front  DOMAIN-SUFFIX,example.org,MadeUp\n"
            "  1  back   DOMAIN-SUFFIX,example.org,MadeUp\n"
            "  2  front  IP-CIDR,10.0.0.0/8,DIRECT\n");
  EXPECT_EQ(listJSON("rule")["rules"][1],
            json::parse(R"({"index": 1, "type": "DOMAIN-SUFFIX", "payload": "example.org", "target": "MadeUp",
                            "front": false})"));

  // A leading plus sign is accepted, so "+0" removes the front rule at 0. The back twin with the
  // same text must survive and move up from 1 to 0, which shows that removal goes by index and not
  // by content.
  Outcome rm = zol({"rule", "rm", "+0"});
  EXPECT_EQ(rm.out, "Rule removed: DOMAIN-SUFFIX,example.org,MadeUp " + kNotRunning + "\n");
  EXPECT_EQ(zol({"rule"}).out,
            "  0  back   DOMAIN-SUFFIX,example.org,MadeUp\n"
            "  1  front  IP-CIDR,10.0.0.0/8,DIRECT\n");

  Outcome clear = zol({"rule", "clear"});
  EXPECT_EQ(clear.out, "Custom rules cleared " + kNotRunning + "\n");
  // Clearing leaves a file with an empty array instead of deleting it.
  EXPECT_EQ(json::parse(readFile(dataFile("custom_rules.json"))), json::array());

  // A damaged rules file stops every subcommand before it is looked at.
  writeFile(dataFile("custom_rules.json"), "[{");
  Outcome damaged = zol({"rule", "nonsense"});
  EXPECT_EQ(damaged.code, 1);
  // rfind with position 0 can match at the start only, so this is a prefix test. The remainder of
  // the message is left open, as it carries the parser's own wording.
  EXPECT_EQ(damaged.err.rfind("error: parse ", 0), 0u) << damaged.err;
}

TEST_F(CustomE2E, LandingInputChecksWithoutACore) {
  EXPECT_EQ(zol({"landing"}).out, "(no landing nodes)\n");
  const std::string yaml = landingYAML("landingpass1");

  struct Bad {
    std::vector<std::string> args;
    std::string in;
    std::string err;
  };
  // The text is padded to 65537 bytes, one more than 64 KiB. The filler is newlines, which leave
  // the YAML valid, so the size is the one reason to refuse it.
  std::string huge = yaml + std::string(65537 - yaml.size(), '\n');
  // Several rows pin which check comes first. A bare add lacks both name and YAML but is told
  // about the name; two YAML sources are refused before the nonexistent file is opened. GLOBAL and
  // DIRECT are taken even with no subscription cached, and a dialer-proxy key is refused although
  // it has no value.
  const Bad bad[] = {
      {{"add"}, "", "error: --name is required and must not contain newlines\n"},
      {{"add", "--name", "a\nb", "--yaml-stdin"}, yaml, "error: --name is required and must not contain newlines\n"},
      {{"add", "--name", "GLOBAL", "--yaml-stdin"}, yaml,
       "error: name \"GLOBAL\" collides with a subscription node / group\n"},
      {{"add", "--name", "DIRECT", "--yaml-stdin"}, yaml,
       "error: name \"DIRECT\" collides with a subscription node / group\n"},
      {{"add", "--name", "L", "--relay", "x\ny", "--yaml-stdin"}, yaml, "error: --relay must not contain newlines\n"},
      {{"add", "--name", "L", "--yaml-stdin", "--yaml-file", "/nonexistent"}, yaml,
       "error: use either --yaml-file or --yaml-stdin\n"},
      {{"add", "--name", "L"}, "", "error: --yaml-file F or --yaml-stdin is required\n"},
      {{"add", "--name", "L", "--yaml-file", data() + "/none.yaml"}, "",
       "error: read landing yaml: open " + data() + "/none.yaml: no such file or directory\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, huge, "error: landing yaml too large (max 64 KiB)\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, " \n\n\t\n", "error: landing yaml is empty\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, "- {type: ss, server: a, port: 1}\n- {type: ss, server: b, port: 2}\n",
       "error: landing yaml must be a single proxy mapping (type / server / port …)\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, "type: ss\nserver: a\n", "error: landing yaml is missing \"port\"\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, "server: a\nport: 1\n", "error: landing yaml is missing \"type\"\n"},
      {{"add", "--name", "L", "--yaml-stdin"}, "type: ss\nserver: a\nport: 1\ndialer-proxy:\n",
       "error: landing yaml must not contain dialer-proxy (use --relay)\n"},
      {{"add", "--name", "L", "--yaml-stdin", "--position", "first"}, yaml,
       "error: --position must be one of end, top, after (got \"first\")\n"},
      {{"add", "--name", "L", "--yaml-stdin", "--position", "after"}, yaml,
       "error: --after NODE is required with --position after (see: zol-cli node list)\n"},
      {{"set", "--name", "L", "--relay", "x"}, "", "error: unknown landing node \"L\" (see: zol-cli landing list)\n"},
      {{"remove"}, "", "error: unknown landing node \"\" (see: zol-cli landing list)\n"},
      {{"move"}, "", "error: unknown landing subcommand \"move\" (list|add|set|remove)\n"},
  };
  for (const auto& b : bad) {
    std::vector<std::string> args{"landing"};
    args.insert(args.end(), b.args.begin(), b.args.end());
    Outcome r = zol(args, b.in);
    EXPECT_EQ(r.code, 1) << b.err;
    EXPECT_EQ(r.err, b.err);
  }
  // Binary garbage is no proxy mapping either.
  Outcome garbage = zol({"landing", "add", "--name", "L", "--yaml-stdin"}, std::string("\x01\xff\x00\x9c{[:", 8));
  EXPECT_EQ(garbage.code, 1);
  EXPECT_EQ(garbage.err.rfind("error: landing yaml", 0), 0u) << garbage.err;
  // None of the refused adds may have created the store, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(dataFile("landing.enc")));

  // A YAML file of exactly 64 KiB is accepted; lower-case "global" is a free name.
  std::string full = yaml + std::string(65536 - yaml.size(), ' ');
  // This file is 65536 bytes, the largest size allowed, one byte less than the refused input
  // above.
  writeFile(tmp.file("full.yaml"), full);
  // The name is trimmed to "global". An --after given with --position top is accepted but not
  // kept: the listing below shows an empty "after" for this node.
  Outcome add = zol({"landing", "add", "--name", " global ", "--yaml-file", tmp.file("full.yaml"), "--position",
                     "top", "--after", "JP 02"});
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Landing node added: global " + kNotRunning + "\n");
  Outcome end = zol({"landing", "add", "--name", "Home Base", "--relay", "HK 01", "--position", "end", "--yaml-stdin"},
                    landingYAML("landingpass2", 20002));
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(end.err, "");  // nothing cached: no relay warning

  // Without a subscription there is nothing to check a relay against, so relay_ok is true even for
  // HK 01, and the list of possible relays is empty.
  json list = listJSON("landing");
  EXPECT_EQ(list, json::parse(R"({"landing": [
      {"name": "global", "relay": "", "relay_ok": true, "protocol": "ss", "position": "top", "after": ""},
      {"name": "Home Base", "relay": "HK 01", "relay_ok": true, "protocol": "ss", "position": "end", "after": ""}],
      "relays": []})"));
  EXPECT_EQ(zol({"landing", "ls"}).out,
            "global  [ss]  direct  @ first (main list)\n"
            "Home Base  [ss]  via HK 01\n");
  Outcome taken = zol({"landing", "add", "--name", "global", "--yaml-stdin"}, yaml);
  EXPECT_EQ(taken.err, "error: landing node \"global\" already exists\n");

  // set: only explicitly given flags change anything.
  Outcome nothing = zol({"landing", "set", "--name", "global", "--after", "JP 02"});
  // An --after alone does not count as a change, since an anchor has a meaning only together with
  // --position after.
  EXPECT_EQ(nothing.err, "error: nothing to change: give --relay and / or --position (with --after)\n");
  // An empty value differs from an absent flag: "--relay=" is an explicit request to drop the
  // relay, while leaving --relay out keeps it.
  Outcome direct = zol({"landing", "set", "--name", "Home Base", "--relay="});
  EXPECT_EQ(direct.out, "Landing node Home Base: relay=direct " + kNotRunning + "\n");
  Outcome both =
      zol({"landing", "set", "--name", "global", "--position", "after", "--after", " JP 02 ", "--relay", "HK 01"});
  EXPECT_EQ(both.out, "Landing node global: relay=HK 01, position=after JP 02 " + kNotRunning + "\n");
  Outcome last = zol({"landing", "set", "--name", "global", "--position", "end"});
  EXPECT_EQ(last.out, "Landing node global: position=last " + kNotRunning + "\n");
  list = listJSON("landing");
  EXPECT_EQ(list["landing"][0]["position"], "end");
  // Moving the node to the end also drops the anchor JP 02 set just before, so a stale anchor does
  // not linger in the store.
  EXPECT_EQ(list["landing"][0]["after"], "");
  EXPECT_EQ(list["landing"][1]["relay"], "");

  // A name of several words is given as separate words.
  Outcome rm = zol({"landing", "rm", "Home", "Base"});
  EXPECT_EQ(rm.out, "Landing node removed: Home Base " + kNotRunning + "\n");
  // The relay set together with the earlier position survived the later change of position alone.
  EXPECT_EQ(zol({"landing"}).out, "global  [ss]  via HK 01\n");
}

TEST_F(CustomE2E, UnreadableLandingFileIsReplacedByTheNextAdd) {
  writeFile(dataFile("landing.enc"), "ZOLENC01 not a container of ours");
  Outcome list = zol({"landing", "list"});
  // A store that cannot be decrypted counts as an empty one: the command warns on stderr but
  // succeeds.
  EXPECT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "(no landing nodes)\n");
  // The container's error, once, though the file is read twice.
  const std::string warning = list.err;
  EXPECT_EQ(warning.rfind("warning: decrypt failed", 0), 0u) << warning;
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;

  Outcome add = zol({"landing", "add", "--name", "Fresh", "--yaml-stdin"}, landingYAML("landingpass1"));
  EXPECT_EQ(add.code, 0) << add.err;
  // The add meets the same unreadable store and warns in the same words, then writes a new one.
  // That is why the next listing shows the new node with nothing on stderr.
  EXPECT_EQ(add.err, warning);
  Outcome after = zol({"landing"});
  EXPECT_EQ(after.out, "Fresh  [ss]  direct\n");
  EXPECT_EQ(after.err, "");
}

// ---- with the stand-in core running ----

TEST_F(CustomE2E, RuleChangesReloadTheRunningCore) {
  startCore();
  // Starting the core sends no configuration reload, so the statuses counted from here on belong
  // to the changes made by this test.
  ASSERT_TRUE(reloads().empty());
  EXPECT_EQ(listJSON("rule")["targets"], json::parse(R"(["DIRECT", "REJECT", "Proxy", "Japan"])"));

  Outcome front = zol({"rule", "add", "--type", "DOMAIN", "--payload", "front.test", "--target", "Japan"});
  EXPECT_EQ(front.code, 0) << front.err;
  EXPECT_EQ(front.out, "Rule added: DOMAIN,front.test,Japan (reloaded)\n");
  Outcome back = zol({"rule", "add", "--back", "--type", "DOMAIN", "--payload", "back.test", "--target", "DIRECT"});
  EXPECT_EQ(back.out, "Rule added: DOMAIN,back.test,DIRECT (reloaded)\n");
  EXPECT_EQ(reloads(), (std::vector<int>{204, 204}));
  std::string cfg = runtimeFile();
  // The wanted order is front rule, subscription rule, back rule, MATCH. Rules are tried from the
  // top and MATCH takes everything, so a back rule placed after it would have no effect.
  size_t f = cfg.find("DOMAIN,front.test,Japan"), s = cfg.find("DOMAIN-SUFFIX,example.com,Proxy"),
         b = cfg.find("DOMAIN,back.test,DIRECT"), m = cfg.find("MATCH,DIRECT");
  ASSERT_NE(f, std::string::npos) << cfg;
  ASSERT_NE(b, std::string::npos) << cfg;
  EXPECT_TRUE(f < s && s < b && b < m) << cfg;

  // A target the core does not know: warned, refused by the core, put back.
  const std::string rulesBefore = readFile(dataFile("custom_rules.json"));
  Outcome bad = zol({"rule", "add", "--type", "DOMAIN", "--payload", "x.test", "--target", "Nowhere"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("warning: target \"Nowhere\" is not DIRECT / REJECT / a known proxy group; the core may "
                         "reject the config\n"),
            std::string::npos)
      << bad.err;
  // Just the end is compared, because the warning about the target comes before this error on the
  // same stream.
  EXPECT_TRUE(bad.err.ends_with("error: reload config: controller HTTP 400 (change reverted)\n")) << bad.err;
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(readFile(dataFile("custom_rules.json")), rulesBefore);
  // The refused configuration, then the previous one taken back.
  auto puts = configPuts();
  // The count is asserted before puts[2] and puts[3] are read, so a shorter list ends the test
  // instead of indexing past its end. The two 204s at the front come from the adds above.
  ASSERT_EQ(reloads(), (std::vector<int>{204, 204, 400, 204}));
  EXPECT_NE(puts[2].second.find("DOMAIN,x.test,Nowhere"), std::string::npos);
  EXPECT_EQ(puts[3].second, cfg);
  EXPECT_EQ(runtimeFile(), cfg);

  // Index 0 is front.test again, as the refused rule left no trace in the list.
  Outcome rm = zol({"rule", "del", "0"});
  EXPECT_EQ(rm.out, "Rule removed: DOMAIN,front.test,Japan (reloaded)\n");
  EXPECT_EQ(runtimeFile().find("front.test"), std::string::npos);
  EXPECT_EQ(zol({"rule", "clear"}).out, "Custom rules cleared (reloaded)\n");
  // Clearing nothing still stores and reloads.
  EXPECT_EQ(zol({"rule", "clear"}).out, "Custom rules cleared (reloaded)\n");
  // Four reloads up to the refused change and its way back, then one for the removal and one for
  // each of the two clears, make seven.
  EXPECT_EQ(reloads().size(), 7u);
  EXPECT_EQ(reloads().back(), 204);
  EXPECT_EQ(runtimeFile().find("back.test"), std::string::npos);

  // Stopped: the change waits for the next start.
  ASSERT_EQ(zol({"down"}).code, 0);
  coreMayRun = false;
  Outcome later = zol({"rule", "add", "--type", "GEOIP", "--payload", "CN", "--target", "DIRECT"});
  EXPECT_EQ(later.out, "Rule added: GEOIP,CN,DIRECT " + kNotRunning + "\n");
}

TEST_F(CustomE2E, RefusedReloadPutsThePreviousListBack) {
  ASSERT_EQ(zol({"rule", "add", "--type", "DOMAIN", "--payload", "kept.test", "--target", "DIRECT"}).code, 0);
  ASSERT_EQ(zol({"landing", "add", "--name", "Kept", "--yaml-stdin"}, landingYAML("landingpass1")).code, 0);
  // Both lists were filled before the start, so the first configuration holds them already.
  // Selecting Kept matters further down, where removing the selected node has to be undone
  // together with its selection.
  startCore({"--node", "Kept"});
  const std::string cfg = runtimeFile();
  ASSERT_NE(cfg.find("kept.test"), std::string::npos);
  ASSERT_NE(cfg.find("landingpass1"), std::string::npos);
  const std::string rules = readFile(dataFile("custom_rules.json"));
  const json landings = listJSON("landing");
  ASSERT_TRUE(reloads().empty());

  switches({{"refuseReload", true}});
  struct Change {
    std::vector<std::string> args;
    std::string in;
  };
  // Every change starts from the same state because the one before it was put back. That is why
  // removing rule 0 still finds a rule although "rule clear" ran just before it.
  const Change changes[] = {
      {{"rule", "add", "--type", "DOMAIN", "--payload", "new.test", "--target", "DIRECT"}, ""},
      {{"rule", "clear"}, ""},
      {{"rule", "rm", "0"}, ""},
      {{"landing", "add", "--name", "New", "--yaml-stdin"}, landingYAML("landingpass2", 20002)},
      {{"landing", "set", "--name", "Kept", "--position", "top"}, ""},
  };
  size_t seen = reloads().size();
  for (const auto& c : changes) {
    Outcome r = zol(c.args, c.in);
    std::string what = c.args[0] + " " + c.args[1];
    EXPECT_EQ(r.code, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "error: reload config: controller HTTP 400 (change reverted)\n") << what;
    // The new configuration and then the previous one were offered.
    auto puts = configPuts();
    // A refused change adds two entries. If seen is 4, entry 4 is the new configuration and entry
    // 5 the previous one, after which seen becomes 6. The size is asserted first because both
    // entries are then read by index.
    ASSERT_EQ(puts.size(), seen + 2) << what;
    EXPECT_NE(puts[seen].second, cfg) << what;
    EXPECT_EQ(puts[seen + 1].second, cfg) << what;
    seen = puts.size();
    // The way back is judged by its effects: the rules file, the runtime file and the
    // configuration offered must equal those from before the change.
    EXPECT_EQ(readFile(dataFile("custom_rules.json")), rules) << what;
    EXPECT_EQ(runtimeFile(), cfg) << what;
  }
  // The listing carries no passwords. The comparison of the runtime file in the loop, which
  // contains landingpass1, covers those.
  EXPECT_EQ(listJSON("landing"), landings);

  // Removing the selected landing node: the rebuild lets go of the node, the
  // way back selects it again.
  Outcome rm = zol({"landing", "remove", "Kept"});
  EXPECT_EQ(rm.code, 1);
  // The warning appears once, from the rebuild without the node. The rebuild on the way back finds
  // Kept again and adds no second one.
  EXPECT_EQ(rm.err,
            "warning: node \"Kept\" not found in subscription; using auto\n"
            "error: reload config: controller HTTP 400 (change reverted)\n");
  EXPECT_EQ(listJSON("landing"), landings);
  // The fallback to auto must not stay in the saved state, or the next start would use another
  // node than the user chose.
  EXPECT_EQ(json::parse(readFile(dataFile("state.json")))["node"], "Kept");
  EXPECT_EQ(runtimeFile(), cfg);

  // Taken again once the core accepts reloads.
  switches(json::object());
  // The same command was refused in the loop above; with the switches emptied it goes through, so
  // the earlier failures left nothing that blocks later changes.
  Outcome ok = zol({"rule", "clear"});
  EXPECT_EQ(ok.out, "Custom rules cleared (reloaded)\n");
  EXPECT_EQ(reloads().back(), 204);
}

TEST_F(CustomE2E, LandingNodesInTheRunningCore) {
  startCore();
  // Placed after its anchor in every group that has it, dialled through its relay.
  Outcome add = zol({"landing", "add", "--name", "Home", "--relay", "HK 01", "--position", "after", "--after", "JP 02",
                     "--yaml-stdin"},
                    landingYAML("landingpass1"));
  EXPECT_EQ(add.code, 0) << add.err;
  EXPECT_EQ(add.out, "Landing node added: Home (reloaded)\n");
  EXPECT_EQ(add.err, "");
  // JP 02 is in both groups, so Home follows it in both. No warning was printed because the relay
  // and the anchor are known to the subscription.
  EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"HK 01", "JP 02", "Home"}));
  EXPECT_EQ(members("Japan"), (std::vector<std::string>{"JP 02", "Home"}));
  EXPECT_NE(runtimeFile().find("dialer-proxy: HK 01"), std::string::npos);

  // Names the subscription uses are refused; unknown relays and anchors only warn.
  EXPECT_EQ(zol({"landing", "add", "--name", "JP 02", "--yaml-stdin"}, landingYAML("landingpass2")).err,
            "error: name \"JP 02\" collides with a subscription node / group\n");
  EXPECT_EQ(zol({"landing", "add", "--name", "Japan", "--yaml-stdin"}, landingYAML("landingpass2")).err,
            "error: name \"Japan\" collides with a subscription node / group\n");
  Outcome top = zol({"landing", "add", "--name", "Top", "--relay", "SG 09", "--position", "top", "--yaml-stdin"},
                    landingYAML("landingpass2", 20002));
  EXPECT_EQ(top.code, 0) << top.err;
  EXPECT_EQ(top.err,
            "warning: relay \"SG 09\" is not in the subscription; the landing node will connect directly until it is\n");
  EXPECT_EQ(top.out, "Landing node added: Top (reloaded)\n");
  EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"Top", "HK 01", "JP 02", "Home"}));
  // "top" refers to the main list alone: Top leads Proxy but goes to the end of Japan, behind
  // Home.
  EXPECT_EQ(members("Japan"), (std::vector<std::string>{"JP 02", "Home", "Top"}));
  if (auto nodes = nodeList()) {
    EXPECT_EQ(*nodes, (std::vector<std::string>{"Top", "HK 01", "JP 02", "Home"}));
  }

  json list = listJSON("landing");
  // Relays offered are the subscription's own nodes; the landing nodes Home and Top are not among
  // them. The entries below keep the order of adding, so index 1 is Top with its unknown relay,
  // although it comes first in the group.
  EXPECT_EQ(list["relays"], json::parse(R"(["HK 01", "JP 02"])"));
  EXPECT_EQ(list["landing"][1]["relay_ok"], false);
  EXPECT_EQ(list["landing"][0]["relay_ok"], true);
  EXPECT_EQ(zol({"landing"}).out,
            "Home  [ss]  via HK 01  @ after JP 02\n"
            "Top  [ss]  via SG 09 (relay not in subscription)  @ first (main list)\n");

  Outcome anchor = zol({"landing", "set", "--name", "Home", "--position", "after", "--after", "SG 09"});
  EXPECT_EQ(anchor.err,
            "warning: node \"SG 09\" is not in the subscription; the landing node goes to the end of the list until "
            "it is\n");
  EXPECT_EQ(anchor.out, "Landing node Home: position=after SG 09 (reloaded)\n");
  // The order is the same as before the change, since Home was already last and an unknown anchor
  // also sends it to the end.
  EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"Top", "HK 01", "JP 02", "Home"}));

  // Both passwords stay hidden in every later output.
  std::vector<Outcome> later;
  // These commands get a password in their own arguments, so redaction has to cover text that is
  // echoed back too. The relay set here is still stored when the last one lists the nodes, which
  // gives that listing something to hide.
  later.push_back(zol({"landing", "set", "--name", "Home", "--relay", "landingpass1"}));
  later.push_back(zol({"landing", "remove", "landingpass2"}));
  later.push_back(zol({"rule", "add", "--type", "DOMAIN", "--payload", "landingpass2", "--target", "DIRECT"}));
  later.push_back(zol({"landing", "list", "--json"}));
  EXPECT_EQ(later[0].err,
            "warning: relay \"[redacted]\" is not in the subscription; the landing node will connect directly until "
            "it is\n");
  EXPECT_EQ(later[0].out, "Landing node Home: relay=[redacted] (reloaded)\n");
  EXPECT_EQ(later[1].err, "error: unknown landing node \"[redacted]\" (see: zol-cli landing list)\n");
  EXPECT_EQ(later[2].out, "Rule added: DOMAIN,[redacted],DIRECT (reloaded)\n");
  for (const auto& o : later) {
    for (const char* pw : {"landingpass1", "landingpass2"}) {
      EXPECT_EQ(o.out.find(pw), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(pw), std::string::npos) << o.err;
    }
  }

  Outcome rm = zol({"landing", "rm", "--name", "Top"});
  EXPECT_EQ(rm.out, "Landing node removed: Top (reloaded)\n");
  EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"HK 01", "JP 02", "Home"}));

  // Stopped: the next start places what was stored meanwhile.
  ASSERT_EQ(zol({"down"}).code, 0);
  coreMayRun = false;
  Outcome first = zol({"landing", "set", "--name", "Home", "--position", "top"});
  EXPECT_EQ(first.out, "Landing node Home: position=first (main list) " + kNotRunning + "\n");
  // With the core stopped the order has to be worked out from stored data, and it must match what
  // the core serves after the start below.
  if (auto nodes = nodeList()) {
    EXPECT_EQ(*nodes, (std::vector<std::string>{"Home", "HK 01", "JP 02"}));
  }
  startCore();
  EXPECT_EQ(members("Proxy"), (std::vector<std::string>{"Home", "HK 01", "JP 02"}));
}

}  // namespace
}  // namespace zol::e2e
