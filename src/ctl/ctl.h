// The proxy core's REST controller as this client uses it: one operation
// per endpoint, bound to the loopback controller and the controller secret.
// This is the only code that knows controller URLs. A Client is read-only
// after it is made and may be shared between threads. Callers' contexts
// bound each call; every request also has its own time limit (8 s).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zol::ctl {

// A proxy or a group as the controller shows it.
struct Proxy {
  std::string Name;
  std::string Type;
  std::string Now;               // a group's current entry
  std::vector<std::string> All;  // a group's entries in order (when they are kept)
  size_t Entries = 0;            // how many entries the reply listed, kept or not

  bool IsGroup() const { return Entries > 0 || !All.empty(); }
};

// A group's current entry and its entries as views: into the reply itself
// where a name is written without escapes, else into a decoded copy kept
// here. A group of a large profile lists tens of thousands of names, which
// are then neither copied nor allocated one by one.
struct EntryViews {
  std::string Now;
  std::vector<std::string_view> All;
  std::unique_ptr<const std::string> Body;               // the reply
  std::vector<std::unique_ptr<const std::string>> Decoded;  // names that held escapes
};

struct Metadata {
  std::string Network, Type, SourceIP, DstIP, DstPort, Host, Sniff, Process;
};

// One live connection.
struct Conn {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Start;
  std::vector<std::string> Chains;  // the outbound first, then the groups that led to it
  std::string Rule;
  std::string Payload;
  Metadata Meta;
};

struct Totals {
  int64_t Upload = 0;
  int64_t Download = 0;
};

struct Connections {
  Totals Total;
  std::vector<Conn> Conns;
};

class Client {
 public:
  // The controller at 127.0.0.1 on the brand's controller port.
  static Client New(std::string secret);
  // The same on another loopback port (stand-ins, tests).
  static Client NewAt(int port, std::string secret);

  Result<std::string> Mode(const Context& ctx) const;  // lower-cased
  Result<void> SetMode(const Context& ctx, std::string_view mode) const;
  // Sends the whole runtime file; the core answers only after applying it.
  Result<void> Reload(const Context& ctx, const std::string& path) const;
  Result<std::map<std::string, ctl::Proxy>> Proxies(const Context& ctx) const;
  // The same reply with only its groups kept (the entries with members):
  // the thousands of plain proxies of a large profile are read, not stored.
  // Without entries, each group's entries are counted, not kept.
  Result<std::map<std::string, ctl::Proxy>> Groups(const Context& ctx, bool entries = true) const;
  Result<ctl::Proxy> Proxy(const Context& ctx, std::string_view name, bool entries = true) const;
  // The same reply read for a group's current entry and its entries only.
  Result<EntryViews> Entries(const Context& ctx, std::string_view group) const;
  // The current entry of a group ("" for a plain proxy): the reply is read as
  // Proxy reads it, without keeping the entries.
  Result<std::string> Now(const Context& ctx, std::string_view group) const;
  Result<void> Select(const Context& ctx, std::string_view group, std::string_view entry) const;
  Result<Totals> Traffic(const Context& ctx) const;
  // Delay of one proxy or group in whole ms, tested by the core against url.
  Result<int> ProxyDelay(const Context& ctx, std::string_view name, std::string_view url, int timeoutMs) const;
  // Delays of many names, 12 at a time; names that failed, were skipped
  // (DIRECT, REJECT) or were not reached before ctx ended have no entry.
  // progress, when set, gets the number of names tested so far and the
  // number to test after each test (from the testing threads, one at a time).
  std::map<std::string, int> NodesDelay(const Context& ctx, const std::vector<std::string>& names,
                                        std::string_view url, int timeoutMs,
                                        const std::function<void(size_t done, size_t total)>& progress = {}) const;
  Result<ctl::Connections> Connections(const Context& ctx) const;
  // An empty id closes every connection.
  Result<void> CloseConnection(const Context& ctx, std::string_view id) const;
  // Closes the connections whose chains hold any of names; gives how many.
  Result<int> CloseVia(const Context& ctx, const std::vector<std::string>& names) const;

 private:
  // The one request primitive: body (when given) is sent as JSON.
  Result<std::string> do_(const Context& ctx, std::string_view method, const std::string& path,
                          const nlohmann::ordered_json* body) const;

  std::string secret_;
  int port_ = 0;
  std::chrono::milliseconds timeout_{8000};
};

// The most bytes of one answer that are read; the rest is cut off.
inline constexpr size_t MaxBody = 32 << 20;
// How many delay tests NodesDelay runs at once.
inline constexpr int DelayWorkers = 12;

}  // namespace zol::ctl
