// The streaming readers of controller replies against the reading they
// replace: the whole reply parsed into a tree first, then the fields looked
// up. Both must accept the same texts and give the same values, duplicate
// keys, nulls, wrong types, nesting and broken JSON included.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "base/json.h"
#include "ctl/internal.h"

namespace zol::ctl {
namespace {

// ---- the reference: a tree first, then the fields

bool refStr(const ojson& o, const char* key, std::string& out) {
  // A missing key and an explicit null both succeed and leave out as the caller set it; a value of
  // another type fails. So {"mode":null} reads as an empty mode, while {"mode":5} is refused.
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Tells an integer that fits int64_t from the other numbers. The parser holds a non-negative
// integer as unsigned, so the upper bound is checked before the cast: 9223372036854775807 passes,
// 9223372036854775808 returns false. Anything held as a double, such as 1.5 or an integer too long
// for 64 bits, fails the is_number_integer test further down.
bool refInt(const ojson& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(u);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// A null entry becomes an empty string rather than being dropped, so ["A",null] gives two entries.
// A wrong entry returns at once with the earlier ones already in out, so the contents of out count
// for nothing after false.
bool refStrs(const ojson& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_null()) out.emplace_back();
    else if (v.is_string()) out.push_back(v.get<std::string>());
    else return false;
  }
  return true;
}

// A bare null counts as an object without fields, so the lookups that follow find nothing and
// succeed. Text that does not parse and a top level of another type, such as [] or 5, both give
// nullopt.
std::optional<ojson> refObject(std::string_view body) {
  auto j = parseJSON(body);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return ojson::object();
  return std::move(*j);
}

// A null proxy is accepted and leaves p at its defaults. The && chain stops at the first field of
// a wrong type, so after false p may be half filled.
bool refProxy(const ojson& o, Proxy& p) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  return refStr(o, "name", p.Name) && refStr(o, "type", p.Type) && refStr(o, "now", p.Now) &&
         refStrs(o, "all", p.All);
}

// Takes the flat fields first and metadata last; a null connection or null metadata keeps the
// defaults. A wrong type in a field read here refuses the whole connection: a destinationPort
// given as the number 443 fails, since the port is read as text.
bool refConn(const ojson& o, Conn& c) {
  if (o.is_null()) return true;
  if (!o.is_object()) return false;
  if (!(refStr(o, "id", c.ID) && refInt(o, "upload", c.Upload) && refInt(o, "download", c.Download) &&
        refStr(o, "start", c.Start) && refStrs(o, "chains", c.Chains) && refStr(o, "rule", c.Rule) &&
        refStr(o, "rulePayload", c.Payload)))
    return false;
  auto m = o.find("metadata");
  if (m == o.end() || m->is_null()) return true;
  if (!m->is_object()) return false;
  Metadata& md = c.Meta;
  return refStr(*m, "network", md.Network) && refStr(*m, "type", md.Type) && refStr(*m, "sourceIP", md.SourceIP) &&
         refStr(*m, "destinationIP", md.DstIP) && refStr(*m, "destinationPort", md.DstPort) &&
         refStr(*m, "host", md.Host) && refStr(*m, "sniffHost", md.Sniff) && refStr(*m, "process", md.Process);
}

// ---- both readings as one comparable text ("invalid" when undecodable)

std::string show(const Proxy& p) {
  // Entries does not appear in this text, since the reference never sets it; streamed() checks
  // that count by itself. The comma after each entry keeps one empty entry, all=[,], apart from no
  // entries, all=[].
  std::string s = "name=" + p.Name + " type=" + p.Type + " now=" + p.Now + " all=[";
  for (const auto& a : p.All) s += a + ",";
  return s + "]";
}

std::string show(const Connections& cs) {
  // Also serves for the totals alone, with an empty connection list. Connections are written in
  // their stored order, so the same ones in another order make a different text.
  std::string s = "down=" + std::to_string(cs.Total.Download) + " up=" + std::to_string(cs.Total.Upload);
  for (const auto& c : cs.Conns) {
    s += " {" + c.ID + " " + std::to_string(c.Upload) + "/" + std::to_string(c.Download) + " " + c.Start + " " +
         c.Rule + " " + c.Payload + " [";
    for (const auto& l : c.Chains) s += l + ",";
    const Metadata& m = c.Meta;
    s += "] " + m.Network + "|" + m.Type + "|" + m.SourceIP + "|" + m.DstIP + "|" + m.DstPort + "|" + m.Host + "|" +
         m.Sniff + "|" + m.Process + "}";
  }
  return s;
}

// One text per reading. Equality covers all eight members, so two readings of a body agree just
// when the values and the refusals are the same throughout.
struct Readings {
  std::string mode, proxy, now, proxies, groups, totals, conns, delay;
  bool operator==(const Readings&) const = default;
};

// GoogleTest finds this by its name and argument type when a comparison fails, so the message
// shows the readings with labels. The name and signature have to stay as they are for that.
void PrintTo(const Readings& r, std::ostream* os) {
  *os << "\n  mode: " << r.mode << "\n  proxy: " << r.proxy << "\n  now: " << r.now << "\n  proxies: " << r.proxies
      << "\n  groups: " << r.groups << "\n  totals: " << r.totals << "\n  conns: " << r.conns
      << "\n  delay: " << r.delay;
}

// The groups among the proxies as show() lists them.
std::string groupsOf(const std::string& proxies) {
  // Works on the finished listing, one newline-ended line per proxy, and keeps the lines without
  // an empty entry list. Of "A: ... all=[]" and "G: ... all=[A,]" the second stays. A refused
  // listing stays refused.
  if (proxies == "invalid") return proxies;
  std::string out;
  // The newline is looked for in the loop's condition and the next search starts one past it. The
  // substring takes its newline along, so the result has the same form as the listing streamed()
  // builds.
  for (size_t at = 0, nl; (nl = proxies.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string line = proxies.substr(at, nl + 1 - at);
    if (line.find(" all=[]") == std::string::npos) out += line;
  }
  return out;
}

// Parses the body once and takes all eight readings from that tree. Without a tree all of them are
// refused, so a syntax error inside a member that a streaming reader passes over must still make
// that reader fail.
Readings reference(std::string_view body) {
  Readings r;
  auto o = refObject(body);
  if (!o) return {"invalid", "invalid", "invalid", "invalid", "invalid", "invalid", "invalid", "invalid"};
  std::string mode;
  r.mode = refStr(*o, "mode", mode) ? mode : "invalid";
  Proxy p;
  r.proxy = refProxy(*o, p) ? show(p) : "invalid";
  // The current entry shares the verdict of the whole proxy. For {"now":"B","all":[1]} it is
  // refused because of the entries, so a reader that does not keep entries must still check their
  // types.
  r.now = r.proxy == "invalid" ? "invalid" : p.Now;
  r.proxies = [&]() -> std::string {
    auto it = o->find("proxies");
    if (it == o->end() || it->is_null()) return "";
    if (!it->is_object()) return "invalid";
    // std::map puts the names in the same order as the map streamed() walks, so the listings
    // compare as text whatever order the reply had. One refused proxy refuses the whole listing.
    std::map<std::string, Proxy> out;
    for (const auto& [name, v] : it->items()) {
      Proxy q;
      if (!refProxy(v, q)) return "invalid";
      out[name] = std::move(q);
    }
    std::string s;
    for (const auto& [name, q] : out) s += name + ": " + show(q) + "\n";
    return s;
  }();
  r.groups = groupsOf(r.proxies);
  Totals t;
  // Both totals decide together, and the verdict is used again for the connections below: a wrong
  // uploadTotal refuses the connection list too, even if the list itself is well formed.
  bool totals = refInt(*o, "downloadTotal", t.Download) && refInt(*o, "uploadTotal", t.Upload);
  r.totals = totals ? show(Connections{t, {}}) : "invalid";
  r.conns = [&]() -> std::string {
    Connections cs;
    cs.Total = t;
    if (!totals) return "invalid";
    auto it = o->find("connections");
    if (it != o->end() && !it->is_null()) {
      if (!it->is_array()) return "invalid";
      for (const auto& v : *it) {
        Conn c;
        if (!refConn(v, c)) return "invalid";
        cs.Conns.push_back(std::move(c));
      }
    }
    return show(cs);
  }();
  // A missing or null delay reads as 0, the value streamed() starts d with. std::to_string prints
  // six decimals, so 87.9 shows as 87.900000 and 4.9e-324 as 0.000000; for such tiny values the
  // comparison covers acceptance, not digits.
  r.delay = [&]() -> std::string {
    auto it = o->find("delay");
    if (it == o->end() || it->is_null()) return std::to_string(0.0);
    if (!it->is_number()) return "invalid";
    return std::to_string(it->get<double>());
  }();
  return r;
}

// Runs the streaming readers on the same body, each call with its own output object, so nothing a
// refused read left behind reaches the next one. The entry views and the counts have no text in
// Readings and are checked here by expectations instead.
Readings streamed(std::string_view body) {
  Readings r;
  std::string mode;
  r.mode = decodeMode(body, mode) ? mode : "invalid";
  Proxy p;
  r.proxy = decodeProxy(body, p) ? show(p) : "invalid";
  Proxy q;
  r.now = decodeProxy(body, q, false) ? q.Now : "invalid";
  EXPECT_TRUE(q.All.empty()) << "entries kept although not asked for: " << body;
  // The entries as views: the same verdict, current entry and entries.
  {
    // The copy is declared before v and so outlives it, which keeps views into the text valid
    // through the comparisons below.
    auto held = std::make_unique<std::string>(body);
    EntryViews v;
    bool ok = decodeEntryViews(*held, v);
    EXPECT_EQ(ok, r.proxy != "invalid") << body;
    // The views are looked at after success alone, and against p from the full reader, which the
    // caller in turn compares with the tree.
    if (ok) {
      EXPECT_EQ(v.Now, p.Now) << body;
      EXPECT_EQ(std::vector<std::string>(v.All.begin(), v.All.end()), p.All) << body;
    }
  }
  // Counts are compared just where the proxy was accepted. p and q must report the same number,
  // although q did not keep the entries it counted.
  if (r.proxy != "invalid") {
    EXPECT_EQ(q.Entries, p.All.size()) << "entries miscounted: " << body;
    EXPECT_EQ(p.Entries, p.All.size()) << "entries miscounted: " << body;
  }
  std::map<std::string, Proxy> ps;
  if (decodeProxies(body, ps)) {
    for (const auto& [name, x] : ps) r.proxies += name + ": " + show(x) + "\n";
  } else {
    r.proxies = "invalid";
  }
  std::map<std::string, Proxy> gs;
  // The third argument asks for groups alone. The result is held against groupsOf() over the
  // tree's full listing, so a proxy without entries must be absent here, yet a wrong type inside
  // it must still refuse the reply.
  if (decodeProxies(body, gs, true)) {
    for (const auto& [name, x] : gs) r.groups += name + ": " + show(x) + "\n";
  } else {
    r.groups = "invalid";
  }
  // Groups counted and not kept: the same groups, as many entries each.
  std::map<std::string, Proxy> counted;
  EXPECT_EQ(decodeProxies(body, counted, true, false), r.groups != "invalid") << body;
  if (r.groups != "invalid") {
    // The sizes are compared first because operator[] below adds a name that is missing, and after
    // the loop a lost group could no longer be told from the size.
    EXPECT_EQ(counted.size(), gs.size()) << body;
    for (const auto& [name, x] : gs) {
      EXPECT_EQ(counted[name].Entries, x.All.size()) << name << " in " << body;
      EXPECT_TRUE(counted[name].All.empty()) << body;
    }
  }
  Totals t;
  r.totals = decodeTotals(body, t) ? show(Connections{t, {}}) : "invalid";
  Connections cs;
  r.conns = decodeConnections(body, cs) ? show(cs) : "invalid";
  double d = 0;
  r.delay = decodeDelay(body, d) ? std::to_string(d) : "invalid";
  return r;
}

// Wraps inner in depth arrays: nested(2, "1") is [[1]]. An object around it is one more level, so
// {"x":...} with 255 and 256 arrays has 256 and 257 levels, just like the bare arrays of 256 and
// 257.
std::string nested(int depth, std::string_view inner) {
  return std::string(size_t(depth), '[') + std::string(inner) + std::string(size_t(depth), ']');
}

TEST(CtlDecode, StreamingAgreesWithTheTree) {
  // Each body goes through all the readers, also those it was not written for: a proxy reply is at
  // the same time a connections reply without connections. A new case needs its text alone, as the
  // expected values come from reference().
  const std::vector<std::string> bodies = {
      // top levels
      "null", "{}", "[]", "\"x\"", "5", "true", "", " ", "{} ", "{}x", "{}{}", "\xEF\xBB\xBF{\"mode\":\"rule\"}",
      // configs, proxy, delay
      R"({"mode":"Rule","port":7890})", R"({"mode":5})", R"({"mode":null})", R"({"mode":["rule"]})",
      R"({"name":"G","type":"Selector","now":"A","all":["A","B",null],"history":[{"delay":3}]})",
      R"({"now":{}})", R"({"now":true})", R"({"now":1.5})", R"({"all":"x"})", R"({"all":[["A"]]})",
      R"({"all":[{"A":1}]})", R"({"all":[true]})", R"({"all":[1]})", R"({"all":null})", R"({"all":{}})",
      R"({"delay":123})", R"({"delay":87.9})", R"({"delay":-3})", R"({"delay":"12"})", R"({"delay":null})",
      R"({"delay":18446744073709551615})", R"({"delay":1e400})", R"({"delay":[]})",
      // a key given twice: the last occurrence counts, value and verdict
      R"({"now":1,"now":"B"})", R"({"now":"B","now":1})", R"({"now":"B","now":null})",
      R"({"all":["A"],"all":["B","C"]})", R"({"all":[1],"all":null})", R"({"all":["A"],"all":[{}]})",
      R"({"all":["x"],"all":["e\u0301","q\"","\ud83c\udded\ud83c\uddf0 HK","plain",null,"x\ty"]})",
      R"({"mode":"rule","mode":"global"})", R"({"delay":"x","delay":9})",
      // proxies
      R"({"proxies":{"A":{"name":"A","type":"Shadowsocks"},"G":{"type":"Selector","now":"A","all":["A"]}}})",
      R"({"proxies":{"A":null}})", R"({"proxies":null})", R"({"proxies":[]})", R"({"proxies":"x"})",
      R"({"proxies":{"A":5}})", R"({"proxies":{"A":{"all":"x"}}})", R"({"proxies":{"A":[]}})",
      R"({"proxies":{"A":{"all":5},"A":{"now":"x"}}})", R"({"proxies":{"A":{"now":"x"},"A":3}})",
      R"({"proxies":{"A":{"now":"x"},"B":{},"A":{"type":"y"}}})", R"({"proxies":{"A":{}},"proxies":null})",
      R"({"proxies":{"A":{"type":1}},"proxies":{"B":{}}})", R"({"proxies":{"B":{}},"proxies":{"A":{"type":1}}})",
      R"({"proxies":{"":{"now":""}}})", R"({"proxies":{"A":{"now":"x","now":[1]}}})",
      R"({"proxies":{"G":{"all":["A"]},"A":{},"G":{"type":"Direct"}}})",
      R"({"proxies":{"G":{"type":"Direct"},"G":{"all":["A"],"now":"A"},"H":{"all":[]}}})",
      // connections
      R"({"downloadTotal":2000,"uploadTotal":1000,"memory":5,"connections":[{"id":"c1","upload":1,"download":2,
         "start":"t","chains":["A","G"],"rule":"MATCH","rulePayload":"","metadata":{"network":"tcp","type":"HTTP",
         "sourceIP":"1.2.3.4","destinationIP":"5.6.7.8","destinationPort":"443","host":"h","sniffHost":"s",
         "process":"p","extra":{"x":[1]}}},null]})",
      R"({"uploadTotal":1.5})", R"({"uploadTotal":-1})", R"({"uploadTotal":9223372036854775807})",
      R"({"uploadTotal":9223372036854775808})", R"({"downloadTotal":"5"})", R"({"connections":null})",
      R"({"connections":{}})", R"({"connections":[5]})", R"({"connections":[{"upload":"5"}]})",
      R"({"connections":[{"chains":[null,"A"]}]})", R"({"connections":[{"chains":[2]}]})",
      R"({"connections":[{"metadata":{"destinationPort":443}}]})", R"({"connections":[{"metadata":null}]})",
      R"({"connections":[{"metadata":[]}]})", R"({"connections":[{"metadata":{"host":1},"metadata":{"host":"h"}}]})",
      R"({"connections":[{"metadata":{"host":"h"},"metadata":5}]})", R"({"connections":[1],"connections":[]})",
      R"({"connections":[{"id":"a"}],"connections":[{"id":"b"}]})",
      // other members of any shape are passed over
      R"({"x":{"y":[1,{"z":[null,true,false,-0.5e3]}]},"now":"n","z":"\u00e9\ud83d\ude00"})",
      // broken text
      R"({"now":"A")", R"({"now":"A",})", R"({"now":'A'})", R"({/*c*/"now":"A"})", "{\"now\":\"\x01\"}",
      "{\"now\":\"\xC3\"}", "{\"now\":\"\xED\xA0\x80\"}", R"({"now":"\ud800"})", R"({"now":"\x"})",
      R"({"delay":01})", R"({"delay":1.})", R"({"delay":NaN})", "{\"now\":\"A\"}\n\t ",
      // numbers: integers that fit 64 bits, else doubles; a double that does not fit is an error
      R"({"delay":1.5e2})", R"({"delay":1E+2})", R"({"delay":-0})", R"({"delay":-0.0})", R"({"delay":1e-400})",
      R"({"delay":4.9e-324})", R"({"delay":123456789012345678901234567890})", R"({"delay":-1e400})",
      R"({"uploadTotal":-9223372036854775808})", R"({"uploadTotal":-9223372036854775809})",
      R"({"uploadTotal":18446744073709551615})", R"({"uploadTotal":18446744073709551616})",
      R"({"delay":-})", R"({"delay":-01})", R"({"delay":00})", R"({"delay":1e})", R"({"delay":1e+})",
      R"({"delay":2.})", R"({"delay":.5})", R"({"delay":+1})", R"({"delay":0x10})", R"({"delay":1_0})",
      R"({"delay":-a})", R"({"delay":1.5.5})", R"({"delay":1e5e5})",
      // strings: every escape, surrogate pairs, and UTF-8 as the text carries it
      R"({"now":"\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\uDBFF\uDFFF"})", R"({"now":"a\u0000b"})",
      R"({"n\u006fw":"A","\u006d\u006fde":"rule"})", R"({"now":"\uDC00"})", R"({"now":"\ud800\u0041"})",
      R"({"now":"\ud800x"})", R"({"now":"\ud800\"})", R"({"now":"\u12"})", R"({"now":"\u12G4"})",
      R"({"now":"\U0041"})", R"({"now":"\)", "{\"now\":\"\x7F\"}", "{\"now\":\"\xC0\x80\"}",
      "{\"now\":\"\xC1\xBF\"}", "{\"now\":\"\xC2\x80\xDF\xBF\"}", "{\"now\":\"\xE0\x80\x80\"}",
      "{\"now\":\"\xE0\x9F\xBF\"}", "{\"now\":\"\xE0\xA0\x80\"}", "{\"now\":\"\xED\x9F\xBF\"}",
      "{\"now\":\"\xEF\xBF\xBF\"}", "{\"now\":\"\xF0\x8F\xBF\xBF\"}", "{\"now\":\"\xF0\x90\x80\x80\"}",
      "{\"now\":\"\xF4\x8F\xBF\xBF\"}", "{\"now\":\"\xF4\x90\x80\x80\"}", "{\"now\":\"\xF5\x80\x80\x80\"}",
      "{\"now\":\"\xFF\"}", "{\"now\":\"\x80\"}", "{\"now\":\"\xE4\xB8\"}", "{\"now\":\"\xE4\xB8",
      "{\"now\":\"\xE4\x41\x80\"}", "{\"now\":\"\xF0\x9F\x98\"}",
      // white space, literals and punctuation
      "\f{}", "\r\n{ \"now\" :\t\"A\" }\n", "{\"now\":\"A\"\v}", "tru", "nul", "truex", R"({"x":nulll})",
      R"({"x":[true,false,null]})", R"({"x":[1,]})", R"({"x":[,1]})", R"({,})", R"({"a"})", R"({"a":})",
      R"({"a" 1})", R"({"x":[1 2]})", R"({"a":1 "b":2})", "\xEF\xBB{}", "\xEF\xBB\xBF\xEF\xBB\xBF{}",
      // nesting: the limit counts every level, also of members passed over
      "{\"x\":" + nested(255, "") + "}", "{\"x\":" + nested(256, "") + "}", nested(256, ""), nested(257, ""),
      "{\"all\":" + nested(255, "\"a\"") + "}", "{\"all\":" + nested(256, "\"a\"") + "}",
      R"({"s":")" + std::string(300, '[') + R"(","now":"A"})",
  };
  // EXPECT lets the loop go on, so one run lists all the bodies on which the two readings differ.
  for (const auto& body : bodies) EXPECT_EQ(streamed(body), reference(body)) << body;
}

// Replies cut, spliced and with bytes changed at random (a fixed seed, so a
// failure repeats): both readings agree on every one.
TEST(CtlDecode, RandomEditsAgree) {
  const std::vector<std::string> seeds = {
      R"({"name":"G","type":"Selector","now":"A","all":["A","B\u00e9",null],"history":[{"delay":3}]})",
      R"({"proxies":{"A":{"name":"A","type":"Shadowsocks"},"G":{"type":"Selector","now":"A","all":["A"]}}})",
      R"({"downloadTotal":2000,"uploadTotal":1e3,"connections":[{"id":"c1","upload":-1,"chains":["A"],)"
      R"("metadata":{"host":"h\ud83d\ude00","destinationPort":"443"}}]})",
      "{\"mode\":\"rule\",\"delay\":12.5,\"now\":\"\xe9\x87\x8d \xf0\x9f\x87\xad\"}",
  };
  // Punctuation, characters of numbers, letters of the literals, control characters and pieces of
  // UTF-8 sequences. There is no NUL in the string, so these edits never add one;
  // NothingFollowsTheValue deals with that byte.
  const std::string bytes = "{}[]\",:\\ \t\n0123456789.eE+-tfnul\x01\x7f\x80\xc3\xa9\xed\xf0\xff";
  // An xorshift generator. The state must start non-zero, because shifting and xoring zero gives
  // zero again. next(n) returns 0 to n-1 and needs n above 0. Adding or dropping a call changes
  // all later draws, and with them the bodies tested.
  uint64_t x = 0x9E3779B97F4A7C15u;
  auto next = [&](uint64_t n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return size_t(x % n);
  };
  for (int round = 0; round < 20000; round++) {
    std::string body = seeds[next(seeds.size())];
    for (int edits = int(next(4)) + 1; edits > 0; edits--) {
      // The place may equal the size, one past the last byte. There insert appends and erase
      // removes nothing, both allowed by std::string, while overwriting has no byte to change and
      // is guarded.
      size_t at = next(body.size() + 1);
      switch (next(4)) {
        case 0: body.insert(at, 1, bytes[next(bytes.size())]); break;
        case 1: if (at < body.size()) body[at] = bytes[next(bytes.size())]; break;
        case 2: body.erase(at, next(4)); break;
        // Joins the front of the body to the tail of a seed. substr throws when its start lies
        // beyond the end, and next(40) goes up to 39, so a seed must not be shorter than 39 bytes.
        default: body = body.substr(0, at) + seeds[next(seeds.size())].substr(next(40)); break;
      }
    }
    ASSERT_EQ(streamed(body), reference(body)) << body;
  }
}

// Whatever the length of a string and wherever in it a byte that needs a look
// sits, both readings agree.
TEST(CtlDecode, EveryPlaceOfASpecialByteInAString) {
  const std::vector<std::string> specials = {"\\\"", "\\n", "\\u00e9", "\x01", "\x1f", "\x7f", "\xc3\xa9",
                                             "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\x80", "\xc3", "\"", " ~"};
  // Lengths 0 to 18 give 190 pairs of length and place, which with the thirteen specials makes
  // 2470 bodies. The length counts the plain letters; the bytes of the special come on top.
  for (size_t len = 0; len <= 18; len++) {
    for (size_t at = 0; at <= len; at++) {
      for (const auto& sp : specials) {
        std::string text = std::string(at, 'a') + sp + std::string(len - at, 'b');
        // The same text stands as the current entry and as a list entry, so both ways of reading a
        // string meet it. With the bare quote the string closes early, which makes broken text
        // that both readings must refuse.
        std::string body = R"({"now":")" + text + R"(","all":[")" + text + R"("]})";
        EXPECT_EQ(streamed(body), reference(body)) << body;
      }
    }
  }
}

// The tree's parser stops reading at a NUL byte after the value; the text
// ends where its length says, so whatever follows is refused.
TEST(CtlDecode, NothingFollowsTheValue) {
  std::string mode;
  // The length is given because a string made from the literal alone would stop at the NUL. The
  // object takes 15 bytes: 16 adds the NUL, 18 the NUL and {}, and 17 further down a space and a
  // newline, which may follow a value.
  EXPECT_FALSE(decodeMode(std::string("{\"mode\":\"rule\"}\0", 16), mode));
  EXPECT_FALSE(decodeMode(std::string("{\"mode\":\"rule\"}\0{}", 18), mode));
  EXPECT_TRUE(decodeMode(std::string("{\"mode\":\"rule\"} \n", 17), mode));
  EXPECT_EQ(mode, "rule");
}

// A large group and a large proxies object, as a core with a big profile
// gives them: every name comes through in order, repeated names once.
TEST(CtlDecode, LargeRepliesKeepEveryName) {
  const int n = 20000;
  std::string group = R"({"name":"Proxy","type":"Selector","now":"n19999","all":[)";
  std::string proxies = R"({"proxies":{)";
  for (int i = 0; i < n; i++) {
    std::string name = "n" + std::to_string(i);
    group += (i ? ",\"" : "\"") + name + "\"";
    proxies += (i ? ",\"" : "\"") + name + R"(":{"name":")" + name + R"(","type":"Shadowsocks","history":[]})";
  }
  group += "]}";
  // Gives n7 a second time, after the 20000 names of the loop. The later object counts, so the map
  // still ends with n names and n7 shows the type and entries from here.
  proxies += R"(,"n7":{"name":"again","type":"Selector","all":["n1"]}}})";
  Proxy p;
  ASSERT_TRUE(decodeProxy(group, p));
  ASSERT_EQ(p.All.size(), size_t(n));
  EXPECT_EQ(p.All[12345], "n12345");
  EXPECT_EQ(p.Now, "n19999");
  std::map<std::string, Proxy> ps;
  ASSERT_TRUE(decodeProxies(proxies, ps));
  EXPECT_EQ(ps.size(), size_t(n));
  EXPECT_EQ(ps["n19998"].Type, "Shadowsocks");
  EXPECT_EQ(show(ps["n7"]), "name=again type=Selector now= all=[n1,]");
}

}  // namespace
}  // namespace zol::ctl
