// DNS messages on the wire, as far as the test servers and probes need them:
// a query of one question, reading a message's question and address answers,
// and an answer of address records. Header-only: the stand-in core uses it
// without the rest of the test support.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zol::dnswire {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;

struct Question {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;  // with its final dot, in lower case
  uint16_t type = 0;
  uint16_t klass = 1;
  size_t end = 0;  // where the question ends in the message
};

inline std::string typeName(uint16_t t) {
  if (t == kTypeA) return "A";
  if (t == kTypeAAAA) return "AAAA";
  return std::to_string(t);
}

inline uint16_t get16(const std::string& m, size_t at) {
  return uint16_t((uint8_t(m[at]) << 8) | uint8_t(m[at + 1]));
}
inline void put16(std::string& m, uint16_t v) {
  m.push_back(char(v >> 8));
  m.push_back(char(v & 0xff));
}

// Reads a name at *at (following compression pointers, at most 16 of them),
// moving *at past it; nullopt for a malformed one.
inline std::optional<std::string> readName(const std::string& m, size_t* at) {
  std::string name;
  size_t p = *at;
  bool jumped = false;
  for (int hops = 0; hops < 16;) {
    if (p >= m.size()) return std::nullopt;
    uint8_t len = uint8_t(m[p]);
    if ((len & 0xc0) == 0xc0) {
      if (p + 1 >= m.size()) return std::nullopt;
      if (!jumped) *at = p + 2;
      jumped = true;
      p = size_t(get16(m, p) & 0x3fff);
      hops++;
      continue;
    }
    if (len & 0xc0) return std::nullopt;
    if (len == 0) {
      if (!jumped) *at = p + 1;
      if (name.empty()) name = ".";
      return name;
    }
    if (p + 1 + len > m.size() || name.size() + len > 255) return std::nullopt;
    for (size_t i = 0; i < len; i++) {
      char c = m[p + 1 + i];
      name.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    name.push_back('.');
    p += 1 + len;
  }
  return std::nullopt;
}

// The header and first question of a message.
inline std::optional<Question> readQuestion(const std::string& m) {
  if (m.size() < 12 || get16(m, 4) < 1) return std::nullopt;
  Question q;
  q.id = get16(m, 0);
  q.flags = get16(m, 2);
  size_t at = 12;
  auto name = readName(m, &at);
  if (!name || at + 4 > m.size()) return std::nullopt;
  q.name = *name;
  q.type = get16(m, at);
  q.klass = get16(m, at + 2);
  q.end = at + 4;
  return q;
}

inline void putName(std::string& m, const std::string& name) {
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    size_t len = std::min<size_t>(dot - start, 63);
    if (len == 0) break;
    m.push_back(char(len));
    m.append(name, start, len);
    start = dot + 1;
  }
  m.push_back('\0');
}

// A query with recursion desired.
inline std::string query(uint16_t id, const std::string& name, uint16_t type) {
  std::string m;
  put16(m, id);
  put16(m, 0x0100);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  putName(m, name);
  put16(m, type);
  put16(m, 1);
  return m;
}

// The answer to query q (the message it was read from): rcode and, for each
// address of q's family, one record.
inline std::string answer(const std::string& queryMsg, const Question& q, int rcode,
                          const std::vector<std::string>& addresses) {
  std::string m;
  std::vector<std::string> rdata;
  for (const auto& a : addresses) {
    unsigned char buf[16];
    if (q.type == kTypeA && ::inet_pton(AF_INET, a.c_str(), buf) == 1) rdata.emplace_back(reinterpret_cast<char*>(buf), 4);
    if (q.type == kTypeAAAA && ::inet_pton(AF_INET6, a.c_str(), buf) == 1)
      rdata.emplace_back(reinterpret_cast<char*>(buf), 16);
  }
  put16(m, q.id);
  put16(m, uint16_t(0x8000 | (q.flags & 0x0100) | 0x0080 | (rcode & 0xf)));
  put16(m, 1);
  put16(m, uint16_t(rdata.size()));
  put16(m, 0);
  put16(m, 0);
  m.append(queryMsg, 12, q.end - 12);
  for (const auto& r : rdata) {
    put16(m, 0xc00c);
    put16(m, q.type);
    put16(m, 1);
    put16(m, 0);
    put16(m, 60);
    put16(m, uint16_t(r.size()));
    m += r;
  }
  return m;
}

// The rcode and the A and AAAA records of an answer; false when it cannot be read.
inline bool readAnswer(const std::string& m, int* rcode, std::vector<std::string>* addresses) {
  auto q = readQuestion(m);
  if (!q || !(q->flags & 0x8000)) return false;
  *rcode = q->flags & 0xf;
  size_t at = q->end;
  // Further questions, if any, come before the answers.
  for (uint16_t i = 1; i < get16(m, 4); i++) {
    if (!readName(m, &at) || at + 4 > m.size()) return false;
    at += 4;
  }
  for (uint16_t i = 0; i < get16(m, 6); i++) {
    if (!readName(m, &at) || at + 10 > m.size()) return false;
    uint16_t type = get16(m, at), len = get16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return false;
    char text[INET6_ADDRSTRLEN];
    if (type == kTypeA && len == 4 && ::inet_ntop(AF_INET, m.data() + at, text, sizeof text))
      addresses->push_back(text);
    if (type == kTypeAAAA && len == 16 && ::inet_ntop(AF_INET6, m.data() + at, text, sizeof text))
      addresses->push_back(text);
    at += len;
  }
  return true;
}

}  // namespace zol::dnswire
