// Node latency without the core: where each node's server is (Endpoints) and
// how long a plain TCP handshake to it takes (TCP). No proxy protocol is
// spoken; a connection is closed as soon as it is open.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patch/records.h"

namespace zol::ping {

// Where a node's server listens.
struct Endpoint {
  std::string Host;  // name or address as the profile gives it
  int Port = 0;      // 1..65535
  bool operator==(const Endpoint&) const = default;
};

// One node to probe.
struct Target {
  std::string Name;
  std::string Host;
  int Port = 0;
};

// Node name -> endpoint for the proxies of a profile and then the landing
// nodes, a later entry replacing an earlier one of the same name (so a landing
// node wins over a subscription node). With stripTags the names lose their
// operator tags as the user sees them. Left out: entries without a name or
// server, ports outside 1..65535, UDP-only protocols, landing YAML that no
// longer parses. A profile that does not decode gives the decoder's error.
Result<std::map<std::string, Endpoint>> Endpoints(std::string_view profile,
                                                  const std::vector<patch::Landing>& landings,
                                                  bool stripTags);

// Opens one TCP connection to each target and returns, for every target that
// answered, the time from the start of its probe (name lookup included) to the
// open connection in whole milliseconds, at least 1. Targets that fail, time
// out or are never started are absent. At most `concurrency` probes (below 1
// means 1) run at a time, each for at most `timeout` (zero or less: no limit of
// its own); once ctx ends nothing more starts and open attempts are dropped.
// Blocks until every probe has ended; nothing it starts outlives the call.
std::map<std::string, int> TCP(const Context& ctx, const std::vector<Target>& targets,
                               Context::Clock::duration timeout, int concurrency);

}  // namespace zol::ping
