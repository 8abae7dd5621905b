// Pieces shared by the commands that look at or steer what runs: status,
// mode, node, group and conns. What is here needs no App and can be tested
// alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "ctl/ctl.h"
#include "store/store.h"

namespace zol::cmd {

// The persisted main group, or "GLOBAL" when none is stored yet.
std::string mainGroup(const store::State& st);

// The core's group type word, lower-cased and with its spellings merged:
// selector -> select, urltest -> url-test, loadbalance -> load-balance.
std::string groupType(std::string_view word);

// The entries of the main group as the running core has them; empty on any failure.
std::vector<std::string> liveOptions(const Context& ctx, const ctl::Client& c, const store::State& st);

// The entry that the words of `node WORDS...` denote: the words joined
// exactly, the first word exactly, a unique tolerant match of the joined
// words, or (for a single word) its 1-based number with an optional leading
// "#". Empty when none applies.
std::string pickNode(const std::vector<std::string>& words, const std::vector<std::string>& entries);

// The numbered list of `node list`: "* " marks the current entry, the
// numbers are right-aligned as wide as the entry count has digits.
std::vector<std::string> nodeListLines(const std::vector<std::string>& entries, const std::string& current);

// Writes the lines to standard output with one redaction pass and one write.
void printLines(const std::vector<std::string>& lines);
// printLines(nodeListLines(entries, current)), without a string per line.
void printNodeList(const std::vector<std::string>& entries, std::string_view current);
void printNodeList(const std::vector<std::string_view>& entries, std::string_view current);

// Delays, fastest first (names in byte order among equal delays).
std::vector<std::pair<std::string, int>> byDelay(const std::map<std::string, int>& delays);

// The JSON view of a pending login (login, status).
ojson pendingJSON(const store::PendingLogin& p, bool ok);

// The `conns --json` record: all connections counted, the newest `limit`
// listed (limit <= 0: all), with host, rule and chain elements redacted.
ojson connsRecord(const ctl::Connections& cs, int64_t limit);
// The text form of a connsRecord, line by line.
std::vector<std::string> connsLines(const ojson& record);

}  // namespace zol::cmd
