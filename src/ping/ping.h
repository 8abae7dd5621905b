// Node latency without the core: how long a plain TCP handshake to each
// node's server takes (the endpoints come from patch::InspectWith). No proxy
// protocol is spoken; a connection is closed as soon as it is open.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zol::ping {

// One node to probe.
struct Target {
  std::string Name;
  std::string Host;
  int Port = 0;
};

// Opens one TCP connection to each target and returns, for every target that
// answered, the time from the start of its probe (name lookup included) to the
// open connection in whole milliseconds, at least 1. Targets that fail, time
// out or are never started are absent. At most `concurrency` probes (below 1
// means 1) run at a time, each for at most `timeout` (zero or less: no limit of
// its own); once ctx ends nothing more starts and open attempts are dropped.
// Blocks until every probe has ended; nothing it starts outlives the call.
// progress, when set, is called on the calling thread with the number of
// targets done so far and the total, each time that number grows.
using Progress = std::function<void(size_t done, size_t total)>;
std::map<std::string, int> TCP(const Context& ctx, const std::vector<Target>& targets,
                               Context::Clock::duration timeout, int concurrency, const Progress& progress = {});

}  // namespace zol::ping
