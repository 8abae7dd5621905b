// rule and landing: the user's own routing rules and landing nodes, and the
// commit protocol both share. A change is stored first; when our core runs,
// the runtime configuration is rebuilt from the cached profile and
// hot-reloaded, and when the core refuses it the previous list is stored
// back and reloaded, so that the file on disk and the running core agree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "app.h"
#include "base/exec.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "custom.h"
#include "patch/patch.h"
#include "run.h"
#include "scrub/scrub.h"
#include "store/store.h"

namespace zol {

namespace {

// The limit counts the text as read, before blank lines are trimmed. 64 << 10 is 65536 bytes, and
// a text of exactly that size still passes.
constexpr size_t kMaxLandingYAML = 64 << 10;

// A lone carriage return counts as a line break too, not just a line feed.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Reads until end of input or until max bytes are in; an error is the
// system's text.
Result<std::string> readUpTo(int fd, size_t max) {
  // One read may return fewer bytes than asked for, as a pipe does, so the loop goes on until the
  // input ends or max is reached. Each pass asks for the smaller of the buffer and the room left,
  // so the result can't grow beyond max.
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      // A signal can interrupt the read before a byte has arrived; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      return fail(Error::New(errnoText(errno)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

// ---- checks ----

Result<store::Rule> ruleFromFlags(std::string_view type, std::string_view payload, std::string_view target,
                                  bool back) {
  // The words are trimmed and the type is upper-cased before the checks, so " domain-suffix " is
  // taken as DOMAIN-SUFFIX. The error still quotes the type as it was typed.
  store::Rule r;
  r.Type = toUpperASCII(trimSpace(type));
  r.Payload = std::string(trimSpace(payload));
  r.Target = std::string(trimSpace(target));
  // The rule stores the opposite of the flag: without --back it goes in front of the
  // subscription's rules.
  r.Front = !back;
  if (!patch::ValidRuleType(r.Type)) {
    std::vector<std::string> allowed(patch::ruleTypes.begin(), patch::ruleTypes.end());
    return failf("invalid --type %q (allowed: %s)", type, joinStrings(allowed, ", "));
  }
  // A rule in the core's configuration is one line of comma-separated fields, so a comma or line
  // break inside a field would split it. The test runs on the trimmed values, which makes a
  // payload of blanks count as missing.
  auto bad = [](const std::string& s) { return s.empty() || s.find_first_of(",\r\n") != std::string::npos; };
  if (bad(r.Payload)) return failf("--payload is required and must not contain commas or newlines");
  if (bad(r.Target)) return failf("--target is required and must not contain commas or newlines");
  return r;
}

// Turns the zero-based number shown by the rule list into a position. With count 3, "2" and "+2"
// give 2, while "3", "-1", "2x" and an empty word are refused. With an empty list every index is
// refused, because no number is below a count of 0.
Result<size_t> ruleIndex(std::string_view arg, size_t count) {
  auto invalid = [&] { return failf("invalid rule index %q (0..%d)", arg, int64_t(count) - 1); };
  std::string_view digits = arg;
  // from_chars accepts a minus sign but not a plus, so one leading plus is taken off by hand. The
  // next line catches what that leaves over: a plus alone, or a second one.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return invalid();
  int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i, 10);
  // from_chars stops at the first character that is no digit and reports success, so the end
  // pointer must be compared to refuse "2x". A number too large for 64 bits shows up in ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  // The sign is tested first; cast to unsigned, a negative number would turn into a huge one.
  if (i < 0 || uint64_t(i) >= count) return invalid();
  return size_t(i);
}

bool SubscriptionNames::hasNode(std::string_view name) const { return contains(nodes, name); }
bool SubscriptionNames::hasGroup(std::string_view name) const { return contains(groups, name); }

// A line break is the one error here. A relay that the subscription lacks gives a warning and is
// kept, and when the subscription's names are unknown there is no warning either. The lookup
// covers nodes, not groups.
Result<void> checkRelay(const SubscriptionNames& sub, std::string_view relay) {
  if (hasLineBreak(relay)) return failf("--relay must not contain newlines");
  if (!relay.empty() && sub.known && !sub.hasNode(relay))
    warnf("relay %q is not in the subscription; the landing node will connect directly until it is", relay);
  return {};
}

// Turns the two flags into the pair that is stored. The anchor matters for "after" alone: with
// another position it is dropped, and a valid position other than "after" and "top" gives the
// default Placement, the end of the list.
Result<Placement> checkPosition(const SubscriptionNames& sub, std::string_view position, std::string_view after) {
  std::string pos(trimSpace(position));
  std::string anchor(trimSpace(after));
  if (!patch::ValidPosition(pos)) return failf("--position must be one of end, top, after (got %q)", pos);
  if (pos == "after") {
    if (anchor.empty() || hasLineBreak(anchor))
      return failf("--after NODE is required with --position after (see: %s node list)", brand::CLIName);
    // The anchor may be written in whatever form ResolveName accepts. What gets stored is the
    // trimmed text as typed, not the name it resolved to, so it has to be resolved again whenever
    // the list is built.
    if (sub.known && patch::ResolveName(anchor, sub.nodes).empty())
      warnf("node %q is not in the subscription; the landing node goes to the end of the list until it is", anchor);
    return Placement{"after", anchor};
  }
  if (pos == "top") return Placement{"top", ""};
  return Placement{};
}

// DIRECT, REJECT and GLOBAL are names built into the core, so they are taken even when no profile
// is cached. The subscription's nodes and groups can be compared only when their names are known.
// The comparison is case-sensitive.
bool landingNameCollides(const SubscriptionNames& sub, std::string_view name) {
  if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL") return true;
  return sub.known && (sub.hasNode(name) || sub.hasGroup(name));
}

// Returns a view into the argument, which must outlive the result. If two lines are both indented
// by two spaces, cutting the indentation of the first alone would leave the second deeper and
// change what the YAML means.
std::string_view trimLandingYAML(std::string_view text) {
  // Indentation is part of the first line: only whole blank lines go at the
  // start, and white space at the end.
  size_t start = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    // start moves just past each line feed and the loop ends at the first visible character, so
    // start is then the beginning of that character's line. In a text of nothing but white space
    // no such character comes, and the search from the end below returns an empty view.
    if (c == '\n') start = i + 1;
    else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') break;
  }
  std::string_view rest = text.substr(start);
  size_t end = rest.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end + 1);
}

// Exactly one of the two sources must be given. The result has no blank lines around it and ends
// in one line break.
Result<std::string> readLandingYAML(const std::string& file, bool fromStdin) {
  if (fromStdin && !file.empty()) return failf("use either --yaml-file or --yaml-stdin");
  if (!fromStdin && file.empty()) return failf("--yaml-file F or --yaml-stdin is required");
  // One byte more than allowed tells a full-size text from a longer one.
  Result<std::string> text;
  if (fromStdin) {
    // Nothing before this point of the landing command reads standard input,
    // so the line reader of the prompts holds no buffered bytes of it.
    text = readUpTo(0, kMaxLandingYAML + 1);
  } else {
    // O_NONBLOCK: a FIFO or a device must not hold the command up; only a
    // regular file is read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errorf("read landing yaml: %w", errorf("open %s: %s", file, errnoText(errno))));
    struct stat sb;
    // fstat looks at the descriptor that is already open, not at the path, so the file checked is
    // the file that gets read even if the path is replaced in between.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      return failf("read landing yaml: %s is not a regular file", file);
    }
    text = readUpTo(fd, kMaxLandingYAML + 1);
    ::close(fd);
    // readUpTo has already turned errno into text, so the close above can't change the message.
    if (!text) text = fail(errorf("read %s: %w", file, text.error()));
  }
  if (!text) return fail(errorf("read landing yaml: %w", text.error()));
  // An oversized input was read up to 65537 bytes and stopped there, which is enough to fail this
  // test. Trimming comes later, so blank lines count towards the limit.
  if (text->size() > kMaxLandingYAML) return failf("landing yaml too large (max 64 KiB)");
  std::string_view trimmed = trimLandingYAML(*text);
  if (trimmed.empty()) return failf("landing yaml is empty");
  return std::string(trimmed) + "\n";
}

// ---- the commit protocol ----

Result<void> commitChange(const ChangeSteps& steps) {
  // The caller has stored the new list before this runs. If the reload succeeds, the other two
  // steps are not called. If it fails, the old list must be stored back before reloadPrevious,
  // which rebuilds the configuration from what is stored.
  auto reloaded = steps.reload();
  if (reloaded) return {};
  if (auto back = steps.revert(); !back) {
    // The new list stays stored and the runtime file holds it, while the
    // core still runs the old configuration: say so instead of claiming a
    // revert that did not happen.
    return fail(errorf("%w (revert failed, the change stays stored: %v)", reloaded.error(), back.error()));
  }
  // The caller gets the error of the first reload, the reason why the change was refused. The
  // outcome of this second reload is not reported.
  steps.reloadPrevious();
  return failf("%v (change reverted)", reloaded.error());
}

// Expects the new list to be stored already; revert is the caller's way to store the old one
// again. An empty secret means that there is no core to ask, so the change counts as done. On
// success deferredNote holds the words that the commands append to their message.
Result<void> App::applyChange(const std::function<Result<void>()>& revert) {
  store::State state = st->LoadState();
  std::string secret = runningSecret();
  if (secret.empty()) {
    deferredNote = sprintf("(core not running: takes effect on next %s up)", brand::CLIName);
    return {};
  }
  // The rebuild may rewrite the state (a selected node that went away with
  // the change); the way back starts again from the state as it was.
  const store::State before = state;
  // The steps capture local variables by reference. That holds because commitChange runs them
  // before it returns and keeps none of them.
  auto r = commitChange({
      .reload = [&] { return reloadFromCache(state, secret); },
      .revert = revert,
      .reloadPrevious =
          [&] {
            store::State previous = before;
            (void)reloadFromCache(previous, secret);
          },
  });
  if (r) deferredNote = "(reloaded)";
  return r;
}

// If the save itself fails, the error goes straight back: the core has not been asked to load
// anything, so there is nothing to undo. prev must be the list as it was loaded, since it is what
// a refused change returns to.
Result<void> App::commitRules(const std::vector<store::Rule>& next, const std::vector<store::Rule>& prev) {
  if (auto r = st->SaveRules(next); !r) return r;
  return applyChange([&]() { return st->SaveRules(prev); });
}

// Keeps the same order as commitRules: store first, then reload, with prev as the way back.
Result<void> App::commitLanding(const std::vector<store::Landing>& next, const std::vector<store::Landing>& prev) {
  if (auto r = st->SaveLanding(next); !r) return r;
  return applyChange([&]() { return st->SaveLanding(prev); });
}

// ---- rule ----

std::vector<std::string> App::ruleTargets() {
  // The two built-in outbounds come first and are there without a profile. The add command relies
  // on this: more than two entries means that the groups of the profile are known.
  std::vector<std::string> targets{"DIRECT", "REJECT"};
  auto insp = inspectCached();
  if (!insp) return targets;
  for (const auto& g : insp->Groups) targets.push_back(g.Name);
  return targets;
}

Result<void> App::cmdRule(const std::vector<std::string>& args) {
  auto fs = flagSet("rule");
  std::string type, payload, target;
  bool back = false;
  fs->String(&type, "type", "",
             "rule type (DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, IP-CIDR6, GEOIP, GEOSITE, "
             "SRC-IP-CIDR, DST-PORT, SRC-PORT, PROCESS-NAME)");
  fs->String(&payload, "payload", "", "rule payload (domain / CIDR / port …)");
  fs->String(&target, "target", "", "outbound: DIRECT, REJECT or a proxy-group name");
  fs->Bool(&back, "back", false, "append after the subscription rules (before MATCH) instead of in front");
  // Flags are parsed before open, so a mistake in them ends the command before the store is used.
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;

  auto loaded = st->LoadRules();
  if (!loaded) return fail(loaded.error());
  // The edits below work on the second copy. This one stays as loaded, for commitRules to store
  // back when the core refuses the change.
  const std::vector<store::Rule> prev = *loaded;
  std::vector<store::Rule> rules = *loaded;

  const auto& pos = fs->Args();
  std::string sub = pos.empty() ? "list" : pos[0];

  if (sub == "list" || sub == "ls") {
    std::vector<std::string> targets = ruleTargets();
    // The index is the number that remove expects, the same as in the text listing. The targets
    // are the names that add accepts without a warning.
    if (g.json) {
      ojson list = ojson::array();
      for (size_t i = 0; i < rules.size(); i++) {
        const auto& r = rules[i];
        list.push_back(ojson{{"index", i},
                             {"type", r.Type},
                             {"payload", r.Payload},
                             {"target", r.Target},
                             {"front", r.Front}});
      }
      return printJSON(ojson{{"rules", list}, {"targets", targets}});
    }
    if (rules.empty()) infof("(no custom rules)");
    for (size_t i = 0; i < rules.size(); i++)
      infof("%3d  %-6s %s", i, rules[i].Front ? "front" : "back", rules[i].Line());
    return {};
  }

  if (sub == "add") {
    auto rule = ruleFromFlags(type, payload, target, back);
    if (!rule) return fail(rule.error());
    // The comparison uses the normalized rule, so a type typed in lower case still finds the
    // stored rule. It comes before the commit, so a duplicate causes neither a write nor a reload.
    for (const auto& r : rules) {
      if (r == *rule) return failf("rule already exists: %s", r.Line());
    }
    std::vector<std::string> targets = ruleTargets();
    // With just the two built-in targets the groups may simply be unknown, and a warning would
    // then say nothing. An unknown target doesn't stop the command: a running core that refuses it
    // makes commitRules put the old list back.
    if (targets.size() > 2 && !contains(targets, rule->Target))
      warnf("target %q is not DIRECT / REJECT / a known proxy group; the core may reject the config", rule->Target);
    rules.push_back(*rule);
    if (auto r = commitRules(rules, prev); !r) return r;
    infof("Rule added: %s %s", rule->Line(), deferredNote);
    return {};
  }

  if (sub == "remove" || sub == "rm" || sub == "del") {
    if (pos.size() < 2) return failf("usage: rule remove <index>");
    auto i = ruleIndex(pos[1], rules.size());
    if (!i) return fail(i.error());
    // Copied before the erase, because the message after the commit still needs the rule's text.
    store::Rule removed = rules[*i];
    // The rules behind the removed one move down by one: after removing 1 from a list of 0 to 3,
    // the old rule 2 is rule 1. Several removals therefore need a fresh list in between, or must
    // go from the highest index down.
    rules.erase(rules.begin() + std::ptrdiff_t(*i));
    if (auto r = commitRules(rules, prev); !r) return r;
    infof("Rule removed: %s %s", removed.Line(), deferredNote);
    return {};
  }

  if (sub == "clear") {
    // An empty list takes the same path as any other change, so a refused reload brings the old
    // rules back here too.
    if (auto r = commitRules({}, prev); !r) return r;
    infof("Custom rules cleared %s", deferredNote);
    return {};
  }

  return failf("unknown rule subcommand %q (list|add|remove|clear)", sub);
}

// ---- landing ----

Result<void> App::cmdLanding(const std::vector<std::string>& args) {
  auto fs = flagSet("landing");
  std::string name, relay, position, after, yamlFile;
  bool yamlStdin = false;
  fs->String(&name, "name", "", "landing node name (unique; shown in node lists)");
  fs->String(&relay, "relay", "", "relay node from the subscription (empty = connect directly)");
  fs->String(&position, "position", "",
             "place in node lists: end (default) | top (main list only) | after (right after --after NODE)");
  fs->String(&after, "after", "", "subscription node to follow with --position after");
  fs->String(&yamlFile, "yaml-file", "", "file with one mihomo proxy mapping (type/server/port/…; no dialer-proxy)");
  fs->Bool(&yamlStdin, "yaml-stdin", false, "read the proxy YAML from stdin");
  if (auto r = parseArgs(*fs, args); !r) return r;
  // An empty value and a missing flag mean different things to set: an empty --relay switches the
  // node to a direct connection, while no --relay leaves the stored relay alone.
  const bool relayGiven = fs->IsSet("relay");
  const bool positionGiven = fs->IsSet("position");
  if (auto r = open(); !r) return r;

  std::vector<store::Landing> landings = loadLanding();
  // The subcommands change landings in place, so the way back has to be copied before the first
  // edit.
  const std::vector<store::Landing> prev = landings;
  registerLandingSecrets(landings);

  SubscriptionNames subNames;
  // Without a readable cached profile known stays false, and the checks below let names pass
  // instead of treating each one as missing.
  if (auto insp = inspectCached()) {
    subNames.known = true;
    subNames.nodes = insp->Nodes;
    for (const auto& g : insp->Groups) subNames.groups.push_back(g.Name);
  }
  // Looks for an exact, case-sensitive name in the list as it is at the time of the call. The
  // iterator it returns must not be used after a push_back or erase on landings.
  auto find = [&](const std::string& n) {
    return std::find_if(landings.begin(), landings.end(), [&](const store::Landing& l) { return l.Name == n; });
  };

  const auto& pos = fs->Args();
  std::string sub = pos.empty() ? "list" : pos[0];

  if (sub == "list" || sub == "ls") {
    if (g.json) {
      ojson list = ojson::array();
      for (const auto& l : landings) {
        // False needs proof: the subscription's names are known and the relay is not among them. A
        // direct node, or a profile that can't be read, gives true. The note in the text listing
        // follows the same rule.
        bool relayOK = l.Relay.empty() || !subNames.known || subNames.hasNode(l.Relay);
        list.push_back(ojson{{"name", l.Name},
                             {"relay", l.Relay},
                             {"relay_ok", relayOK},
                             {"protocol", patch::LandingProtocol(l.RawYAML)},
                             {"position", l.Position.empty() ? std::string("end") : l.Position},
                             {"after", l.After}});
      }
      return printJSON(ojson{{"landing", list}, {"relays", subNames.nodes}});
    }
    if (landings.empty()) infof("(no landing nodes)");
    for (const auto& l : landings) {
      std::string desc = "direct";
      if (!l.Relay.empty()) {
        desc = "via " + l.Relay;
        if (subNames.known && !subNames.hasNode(l.Relay)) desc += " (relay not in subscription)";
      }
      // Any other stored position, the empty one included, means the end of the list and gets no
      // note.
      if (l.Position == "top") desc += "  @ first (main list)";
      else if (l.Position == "after") desc += "  @ after " + l.After;
      infof("%s  [%s]  %s", l.Name, patch::LandingProtocol(l.RawYAML), desc);
    }
    return {};
  }

  // The name, relay, YAML and position are all checked before commitLanding, so a mistake in one
  // of them leaves the store and the core as they were.
  if (sub == "add") {
    std::string n(trimSpace(name));
    if (n.empty() || hasLineBreak(n)) return failf("--name is required and must not contain newlines");
    if (find(n) != landings.end()) return failf("landing node %q already exists", n);
    if (landingNameCollides(subNames, n)) return failf("name %q collides with a subscription node / group", n);
    if (auto r = checkRelay(subNames, relay); !r) return r;
    // Reading comes after the name and relay checks, so a bad name fails at once instead of
    // waiting for standard input.
    auto yaml = readLandingYAML(yamlFile, yamlStdin);
    if (!yaml) return fail(yaml.error());
    // The parse serves as a check and its result is dropped; what gets stored is the text.
    if (auto m = patch::ParseLanding(*yaml); !m) return fail(m.error());
    auto place = checkPosition(subNames, position, after);
    if (!place) return fail(place.error());
    store::Landing l{.Name = n, .RawYAML = *yaml, .Relay = relay, .Position = place->position, .After = place->after};
    // The new node was not in the list registered above, so its secrets are registered here,
    // before the commit can fail with a message or the result is printed.
    registerLandingSecrets({l});
    landings.push_back(l);
    if (auto r = commitLanding(landings, prev); !r) return r;
    infof("Landing node added: %s %s", n, deferredNote);
    return {};
  }

  if (sub == "set") {
    std::string n(trimSpace(name));
    // An empty name is treated like one that isn't found, so a missing --name ends in the same
    // error.
    auto it = n.empty() ? landings.end() : find(n);
    if (it == landings.end()) return failf("unknown landing node %q (see: %s landing list)", n, brand::CLIName);
    // --after alone doesn't count as a change, because it is read together with --position.
    if (!relayGiven && !positionGiven)
      return failf("nothing to change: give --relay and / or --position (with --after)");
    std::vector<std::string> changes;
    // The edits go into the local list through the iterator. If the position check below fails
    // after the relay was set, nothing has been stored and the new relay is dropped with the list.
    if (relayGiven) {
      if (auto r = checkRelay(subNames, relay); !r) return r;
      it->Relay = relay;
      changes.push_back("relay=" + (relay.empty() ? std::string("direct") : relay));
    }
    if (positionGiven) {
      auto place = checkPosition(subNames, position, after);
      if (!place) return fail(place.error());
      // Both fields are written together. A node that moves from "after" to "top" thus loses its
      // old anchor, since checkPosition returns an empty one.
      it->Position = place->position;
      it->After = place->after;
      std::string where = place->position == "top"     ? std::string("first (main list)")
                          : place->position == "after" ? "after " + place->after
                                                       : std::string("last");
      changes.push_back("position=" + where);
    }
    if (auto r = commitLanding(landings, prev); !r) return r;
    infof("Landing node %s: %s %s", n, joinStrings(changes, ", "), deferredNote);
    return {};
  }

  if (sub == "remove" || sub == "rm" || sub == "del") {
    std::string n(trimSpace(name));
    // Without --name the words after the subcommand are joined, so a name with spaces works
    // unquoted: remove My Node looks for "My Node". If --name is given, these words are ignored.
    if (n.empty() && pos.size() > 1) n = joinStrings(std::vector<std::string>(pos.begin() + 1, pos.end()), " ");
    auto it = n.empty() ? landings.end() : find(n);
    if (it == landings.end()) return failf("unknown landing node %q (see: %s landing list)", n, brand::CLIName);
    landings.erase(it);
    if (auto r = commitLanding(landings, prev); !r) return r;
    infof("Landing node removed: %s %s", n, deferredNote);
    return {};
  }

  return failf("unknown landing subcommand %q (list|add|set|remove)", sub);
}

}  // namespace zol
