// conns: the running core's live connections, newest first, and closing one
// of them or all.
#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "cmd/commands.h"
#include "console.h"
#include "ctl/ctl.h"
#include "cmd/info.h"
#include "scrub/scrub.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// Lists the running core's connections or closes them. For a listing, conns fetches them,
// connsRecord orders and limits them, and connJSON shapes each one; the record is then printed as
// JSON or turned into text by connsLines. Both outputs come from that one record, so a key renamed
// here must be renamed in connsLines too.
ojson connJSON(const ctl::Conn& c) {
  const ctl::Metadata& m = c.Meta;
  // The first of these that is not empty names the target: with no Host, a Sniff of "a.example"
  // and port "443" give "a.example:443".
  std::string host = !m.Host.empty() ? m.Host : !m.Sniff.empty() ? m.Sniff : m.DstIP;
  if (!m.DstPort.empty()) host += ":" + m.DstPort;
  std::string rule = c.Rule;
  if (!c.Payload.empty()) rule += "," + c.Payload;
  // Chains is walked backwards, so A, B from the core is shown as "B -> A".
  ojson chains = ojson::array();
  for (auto it = c.Chains.rbegin(); it != c.Chains.rend(); ++it) chains.push_back(scrub::Text(*it));
  ojson j = ojson::object();
  j["id"] = c.ID;
  j["host"] = scrub::Text(host);
  j["network"] = toUpperASCII(m.Network);
  j["source"] = m.SourceIP;
  if (!m.Process.empty()) j["process"] = m.Process;
  j["rule"] = scrub::Text(rule);
  j["chains"] = chains;
  j["upload"] = c.Upload;
  j["download"] = c.Download;
  j["start"] = c.Start;
  return j;
}

}  // namespace

// The limit shortens the list alone: with 500 connections and a limit of 300, count stays 500 and
// the totals are the core's. Zero or less lists them all.
ojson connsRecord(const ctl::Connections& cs, int64_t limit) {
  std::vector<const ctl::Conn*> order;
  order.reserve(cs.Conns.size());
  for (const auto& c : cs.Conns) order.push_back(&c);
  // Stable, so connections with an equal Start keep the core's order.
  std::stable_sort(order.begin(), order.end(), [](const ctl::Conn* a, const ctl::Conn* b) { return a->Start > b->Start; });
  ojson list = ojson::array();
  for (const ctl::Conn* c : order) {
    if (limit > 0 && int64_t(list.size()) >= limit) break;
    list.push_back(connJSON(*c));
  }
  return ojson{{"count", cs.Conns.size()},
               {"upload", cs.Total.Upload},
               {"download", cs.Total.Download},
               {"connections", list}};
}

// Expects a record made by connsRecord, since keys and types are read without a check.
std::vector<std::string> connsLines(const ojson& r) {
  std::vector<std::string> out;
  out.push_back(sprintf("Connections: %d   up %s / down %s", r["count"].get<int64_t>(),
                        humanBytes(r["upload"].get<int64_t>()), humanBytes(r["download"].get<int64_t>())));
  for (const auto& c : r["connections"]) {
    std::vector<std::string> chains;
    for (const auto& e : c["chains"]) chains.push_back(e.get<std::string>());
    out.push_back(sprintf("%-5s %-40s %-24s %s", c["network"].get<std::string>(), c["host"].get<std::string>(),
                          c["rule"].get<std::string>(), joinStrings(chains, " -> ")));
  }
  return out;
}

namespace {

Result<void> conns(App& app, Args& a) {
  std::string secret = app.Run().RunningSecret();
  if (secret.empty()) return failf("not running");
  ctl::Client c = ctl::Client::New(secret);
  Context ctx = Context::Background().WithTimeout(8s);

  // An empty id would close every connection: only the word "all" does that.
  const std::string& closeID = a.str("close");
  // Closing ends the command here, so nothing is listed.
  if (!closeID.empty()) return c.CloseConnection(ctx, closeID == "all" ? "" : closeID);

  auto cs = c.Connections(ctx);
  if (!cs) return fail(cs.error());
  ojson record = connsRecord(*cs, a.num("limit"));
  if (app.g.json) return printJSON(record);
  printLines(connsLines(record));
  return {};
}

}  // namespace

// Neither flag has a closed set of values, so completion offers nothing after --close.
Command ConnsCommand() {
  return {
      .word = "conns",
      .usage = {{{"[--json] [--limit N] [--close ID|all]"},
                 {"Live connections (running only): count, traffic, host / rule / chain"}}},
      .flags = {{"close", FlagKind::String, "close one connection by id, or all"},
                {.name = "limit", .kind = FlagKind::Int64, .help = "max connections listed (newest first)", .def = "300"}},
      .run = conns,
      .network = false,
  };
}

}  // namespace zol::cmd
