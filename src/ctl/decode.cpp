// The readers of the controller's replies (internal.h): one pass of a strict
// JSON lexer over the text, handing each value to a stack of frames that says
// where it goes. Nothing is built that a caller does not keep, and each byte
// is looked at once, so a reply of tens of thousands of proxies costs a few
// instructions per byte of it.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "ctl/internal.h"

namespace zol::ctl {

namespace {

class Shape;

// What the reader does with one value: keep it (dst), only check its type
// (no dst), pass it over whole (Skip), or read its members or elements with a
// Shape. null is every field's zero value and fits any want.
struct Want {
  enum Kind : uint8_t { Skip, Str, View, Int, Num, Object, Array } kind = Skip;
  void* dst = nullptr;     // std::string*, ViewList*, int64_t* or double*
  Shape* shape = nullptr;  // Object, Array
};

Want str(std::string* s) { return {Want::Str, s, nullptr}; }
Want integer(int64_t* v) { return {Want::Int, v, nullptr}; }
Want number(double* v) { return {Want::Num, v, nullptr}; }
Want object(Shape* s) { return {Want::Object, nullptr, s}; }
Want array(Shape* s) { return {Want::Array, nullptr, s}; }

// The reader of the members of an object or the elements of an array.
class Shape {
 public:
  virtual ~Shape() = default;
  // The object or array starts.
  virtual void begin() {}
  // Where the value of a member goes; the field it fills is reset first.
  virtual Want member(std::string_view) { return {}; }
  // Where the next element goes.
  virtual Want element() { return {}; }
  // The value last handed out has been read; ok is false when it (or
  // anything inside it) had the wrong type.
  virtual void settled(bool) {}
  // The object or array ended: whether it decodes.
  virtual bool done() { return true; }
};

// An object of known fields (at most 32). As when the object is read into a
// map first, a key's last occurrence counts: each occurrence resets the field
// and its verdict.
class Fields : public Shape {
 public:
  void begin() override { bad_ = 0; }
  Want member(std::string_view key) override {
    cur_ = -1;
    Want w = field(key, cur_);
    if (cur_ >= 0) bad_ &= ~(uint32_t(1) << cur_);
    return w;
  }
  void settled(bool ok) override {
    if (!ok && cur_ >= 0) bad_ |= uint32_t(1) << cur_;
  }
  bool done() override { return bad_ == 0; }

 protected:
  // The reset field of key with its number in index, or a Skip for any other key.
  virtual Want field(std::string_view key, int& index) = 0;

 private:
  uint32_t bad_ = 0;
  int cur_ = -1;
};

// An array of strings (null elements are empty strings); out null: only
// checked. count, when set, counts the elements either way.
class Strings : public Shape {
 public:
  std::vector<std::string>* out = nullptr;
  size_t* count = nullptr;
  void begin() override { bad_ = false; }
  Want element() override {
    if (count) ++*count;
    if (!out) return str(nullptr);
    out->emplace_back();
    return str(&out->back());
  }
  void settled(bool ok) override { bad_ |= !ok; }
  bool done() override { return !bad_; }

 private:
  bool bad_ = false;
};

// An array of strings kept as views (null elements are empty): in place
// when the string lies in the text read, else a copy of its decoded form.
class ViewList : public Shape {
 public:
  ViewList(std::string_view text, EntryViews& v) : text_(text), v_(v) {}
  void begin() override {
    bad_ = false;
    v_.All.clear();
  }
  Want element() override {
    v_.All.emplace_back();
    return {Want::View, this, nullptr};
  }
  void settled(bool ok) override { bad_ |= !ok; }
  bool done() override { return !bad_; }

  void put(std::string_view s) {
    bool inPlace = s.data() >= text_.data() && s.data() + s.size() <= text_.data() + text_.size();
    if (inPlace) {
      v_.All.back() = s;
      return;
    }
    v_.All.back() = *v_.Decoded.emplace_back(std::make_unique<const std::string>(s));
  }

 private:
  std::string_view text_;
  EntryViews& v_;
  bool bad_ = false;
};

class EntryFields : public Fields {
 public:
  EntryFields(std::string_view text, EntryViews& v) : v_(v), all_(text, v) {}

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "now") return index = 0, v_.Now.clear(), str(&v_.Now);
    if (key == "all") {
      v_.All.clear();
      return index = 1, array(&all_);
    }
    // Checked as a proxy's reading checks them, so that both take the same replies.
    if (key == "name") return index = 2, str(nullptr);
    if (key == "type") return index = 3, str(nullptr);
    return {};
  }

 private:
  EntryViews& v_;
  ViewList all_;
};

class ProxyFields : public Fields {
 public:
  Proxy* p = nullptr;
  bool keepAll = true;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "name") return index = 0, p->Name.clear(), str(&p->Name);
    if (key == "type") return index = 1, p->Type.clear(), str(&p->Type);
    if (key == "now") return index = 2, p->Now.clear(), str(&p->Now);
    if (key == "all") {
      p->All.clear();
      p->Entries = 0;
      all_.out = keepAll ? &p->All : nullptr;
      all_.count = &p->Entries;
      return index = 3, array(&all_);
    }
    return {};
  }

 private:
  Strings all_;
};

// The "proxies" object: each member a proxy under its name.
class ProxyMap : public Shape {
 public:
  std::map<std::string, Proxy>* out = nullptr;
  bool groupsOnly = false;
  bool entries = true;  // false: a group's entries are counted, not kept
  void reset() {
    out->clear();
    bad_.clear();
  }
  Want member(std::string_view key) override {
    name_ = key;
    cur_ = Proxy{};
    fields_.p = &cur_;
    fields_.keepAll = entries;
    return object(&fields_);
  }
  void settled(bool ok) override {
    if (!ok) {
      bad_.insert(name_);
      return;
    }
    bad_.erase(name_);
    // A name's last value counts: a plain proxy after a group of the same
    // name takes the group out.
    if (groupsOnly && !cur_.IsGroup()) {
      out->erase(name_);
      return;
    }
    (*out)[std::move(name_)] = std::move(cur_);
  }
  bool done() override { return bad_.empty(); }

 private:
  ProxyFields fields_;
  Proxy cur_;
  std::string name_;
  std::set<std::string> bad_;  // names whose last value did not decode
};

class ProxiesTop : public Fields {
 public:
  ProxyMap map;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key != "proxies") return {};
    map.reset();
    return index = 0, object(&map);
  }
};

class MetaFields : public Fields {
 public:
  Metadata* m = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    static constexpr std::string_view keys[] = {"network", "type",            "sourceIP", "destinationIP",
                                                "destinationPort", "host", "sniffHost", "process"};
    std::string* dst[] = {&m->Network, &m->Type, &m->SourceIP, &m->DstIP,
                          &m->DstPort, &m->Host, &m->Sniff,    &m->Process};
    for (int i = 0; i < 8; i++) {
      if (key != keys[i]) continue;
      dst[i]->clear();
      return index = i, str(dst[i]);
    }
    return {};
  }
};

class ConnFields : public Fields {
 public:
  Conn* c = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "id") return index = 0, c->ID.clear(), str(&c->ID);
    if (key == "upload") return index = 1, c->Upload = 0, integer(&c->Upload);
    if (key == "download") return index = 2, c->Download = 0, integer(&c->Download);
    if (key == "start") return index = 3, c->Start.clear(), str(&c->Start);
    if (key == "chains") {
      c->Chains.clear();
      chains_.out = &c->Chains;
      return index = 4, array(&chains_);
    }
    if (key == "rule") return index = 5, c->Rule.clear(), str(&c->Rule);
    if (key == "rulePayload") return index = 6, c->Payload.clear(), str(&c->Payload);
    if (key == "metadata") {
      c->Meta = Metadata{};
      meta_.m = &c->Meta;
      return index = 7, object(&meta_);
    }
    return {};
  }

 private:
  Strings chains_;
  MetaFields meta_;
};

class ConnList : public Shape {
 public:
  std::vector<Conn>* out = nullptr;
  void begin() override { bad_ = false; }
  Want element() override {
    fields_.c = &out->emplace_back();
    return object(&fields_);
  }
  void settled(bool ok) override { bad_ |= !ok; }
  bool done() override { return !bad_; }

 private:
  ConnFields fields_;
  bool bad_ = false;
};

// The totals of GET /connections, and its list when conns is set.
class ConnsTop : public Fields {
 public:
  Totals* t = nullptr;
  std::vector<Conn>* conns = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "downloadTotal") return index = 0, t->Download = 0, integer(&t->Download);
    if (key == "uploadTotal") return index = 1, t->Upload = 0, integer(&t->Upload);
    if (key == "connections" && conns) {
      conns->clear();
      list_.out = conns;
      return index = 2, array(&list_);
    }
    return {};
  }

 private:
  ConnList list_;
};

// One field of the top-level object.
class OneField : public Fields {
 public:
  OneField(std::string_view key, Want want) : key_(key), want_(want) {}

 protected:
  Want field(std::string_view key, int& index) override {
    if (key != key_) return {};
    if (want_.kind == Want::Str) static_cast<std::string*>(want_.dst)->clear();
    if (want_.kind == Want::Num) *static_cast<double*>(want_.dst) = 0;
    return index = 0, want_;
  }

 private:
  std::string_view key_;
  Want want_;
};

// The lexer's events, routed by a stack of the open objects and arrays. Each
// returns false to stop the reading.
class Reader {
 public:
  explicit Reader(Shape* root) : next_(object(root)) {}
  bool ok() const { return ok_; }

  bool null() {
    take();
    settle(true);
    return true;
  }
  bool boolean(bool) {
    settle(take().kind == Want::Skip);
    return true;
  }
  bool number_integer(int64_t v) {
    Want w = take();
    settle(w.kind == Want::Skip || putInt(w, v) || putNum(w, double(v)));
    return true;
  }
  bool number_unsigned(uint64_t v) {
    Want w = take();
    bool fits = v <= uint64_t(std::numeric_limits<int64_t>::max());
    settle(w.kind == Want::Skip || (fits && putInt(w, int64_t(v))) || putNum(w, double(v)));
    return true;
  }
  bool number_float(double v) {
    Want w = take();
    settle(w.kind == Want::Skip || putNum(w, v));
    return true;
  }
  bool string(std::string_view s) {
    Want w = take();
    if (w.kind == Want::Str && w.dst) static_cast<std::string*>(w.dst)->assign(s);
    if (w.kind == Want::View) static_cast<ViewList*>(w.dst)->put(s);
    settle(w.kind == Want::Skip || w.kind == Want::Str || w.kind == Want::View);
    return true;
  }

  bool start_object() { return open(Want::Object); }
  bool key(std::string_view k) {
    Shape* s = stack_.back().shape;
    next_ = s ? s->member(k) : Want{};
    return true;
  }
  bool end_object() { return close(); }
  bool start_array() { return open(Want::Array); }
  bool end_array() { return close(); }

 private:
  struct Frame {
    Shape* shape;  // null: passed over
    bool array;
    bool fits;  // the value has the type that was wanted
  };

  // The want of the value that starts now.
  Want take() {
    if (stack_.empty() || !stack_.back().array) return next_;
    Shape* s = stack_.back().shape;
    return s ? s->element() : Want{};
  }

  // A value has been read.
  void settle(bool ok) {
    if (stack_.empty()) {
      ok_ = ok;
    } else if (Shape* s = stack_.back().shape) {
      s->settled(ok);
    }
  }

  bool open(Want::Kind kind) {
    if (stack_.size() >= kMaxJSONDepth) return false;
    Want w = take();
    Shape* s = w.kind == kind ? w.shape : nullptr;
    if (s) s->begin();
    stack_.push_back({s, kind == Want::Array, w.kind == kind || w.kind == Want::Skip});
    return true;
  }

  bool close() {
    Frame f = stack_.back();
    stack_.pop_back();
    settle(f.fits && (!f.shape || f.shape->done()));
    return true;
  }

  static bool putInt(const Want& w, int64_t v) {
    if (w.kind != Want::Int) return false;
    if (w.dst) *static_cast<int64_t*>(w.dst) = v;
    return true;
  }
  static bool putNum(const Want& w, double v) {
    if (w.kind != Want::Num) return false;
    if (w.dst) *static_cast<double*>(w.dst) = v;
    return true;
  }

  Want next_;
  std::vector<Frame> stack_;
  bool ok_ = false;
};

// Bytes a string runs over without a second look: printable ASCII other than
// the quote and the backslash. Everything else (the end, an escape, a control
// character, the first byte of a UTF-8 sequence) stops the fast run.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++) t[size_t(c)] = c != '"' && c != '\\';
  return t;
}();

// What a UTF-8 lead byte allows: how many bytes follow (0: not a lead byte
// of a well-formed sequence) and the range of the first of them, which
// keeps out overlong forms, surrogates and what lies past U+10FFFF; the
// others are 0x80-0xBF.
struct Lead {
  uint8_t more, lo, hi;
};
constexpr auto kLead = [] {
  // Every row is written whole (no default member values: compilers have
  // dropped those for elements assigned one field at a time).
  std::array<Lead, 256> t{};
  for (auto& l : t) l = Lead{0, 0x80, 0xBF};
  for (int c = 0xC2; c <= 0xDF; c++) t[size_t(c)] = Lead{1, 0x80, 0xBF};
  for (int c = 0xE0; c <= 0xEF; c++) t[size_t(c)] = Lead{2, 0x80, 0xBF};
  for (int c = 0xF0; c <= 0xF4; c++) t[size_t(c)] = Lead{3, 0x80, 0xBF};
  t[0xE0] = Lead{2, 0xA0, 0xBF};
  t[0xED] = Lead{2, 0x80, 0x9F};
  t[0xF0] = Lead{3, 0x90, 0xBF};
  t[0xF4] = Lead{3, 0x80, 0x8F};
  return t;
}();

// JSON text as RFC 8259 has it (and as the library parser the rest of the
// program uses takes it: a leading UTF-8 byte order mark is passed over),
// read once from the front and handed to a Reader value by value. Strings
// are checked to be UTF-8 and handed over in place unless they hold an
// escape; numbers are integers when they are written as such and fit 64 bits,
// else doubles, and a double that does not fit is an error. Nesting is
// bounded by the Reader, which refuses to open a level past the limit.
class Lexer {
 public:
  Lexer(std::string_view text, Reader& r) : p_(text.data()), end_(text.data() + text.size()), r_(r) {}

  bool Run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    space();
    if (!value()) return false;
    space();
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool is(char c) const { return p_ < end_ && *p_ == c; }
  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
  bool word(std::string_view w) {
    if (size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  bool value() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        std::string_view s;
        return string(s) && r_.string(s);
      }
      case 't':
        return word("true") && r_.boolean(true);
      case 'f':
        return word("false") && r_.boolean(false);
      case 'n':
        return word("null") && r_.null();
      default:
        return number();
    }
  }

  bool object() {
    ++p_;
    if (!r_.start_object()) return false;
    space();
    if (is('}')) return ++p_, r_.end_object();
    for (;;) {
      std::string_view k;
      if (!is('"') || !string(k) || !r_.key(k)) return false;
      space();
      if (!is(':')) return false;
      ++p_;
      space();
      if (!value()) return false;
      space();
      if (is('}')) return ++p_, r_.end_object();
      if (!is(',')) return false;
      ++p_;
      space();
    }
  }

  bool array() {
    ++p_;
    if (!r_.start_array()) return false;
    space();
    if (is(']')) return ++p_, r_.end_array();
    for (;;) {
      if (!value()) return false;
      space();
      if (is(']')) return ++p_, r_.end_array();
      if (!is(',')) return false;
      ++p_;
      space();
    }
  }

  // A string from its opening quote; out stays valid until the next string.
  bool string(std::string_view& out) {
    const char* from = ++p_;
    bool copied = false;
    buf_.clear();
    for (;;) {
      while (p_ < end_ && kPlain[uint8_t(*p_)]) ++p_;
      if (p_ == end_) return false;
      uint8_t c = uint8_t(*p_);
      if (c == '"') {
        if (copied) {
          buf_.append(from, p_);
          out = buf_;
        } else {
          out = std::string_view(from, size_t(p_ - from));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        buf_.append(from, p_);
        copied = true;
        if (!escape()) return false;
        from = p_;
      } else if (c < 0x20 || !utf8()) {
        return false;
      }
    }
  }

  // One escape from its backslash, appended to buf_ as UTF-8.
  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': buf_ += '"'; return true;
      case '\\': buf_ += '\\'; return true;
      case '/': buf_ += '/'; return true;
      case 'b': buf_ += '\b'; return true;
      case 'f': buf_ += '\f'; return true;
      case 'n': buf_ += '\n'; return true;
      case 'r': buf_ += '\r'; return true;
      case 't': buf_ += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp) || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate is only whole with the low one escaped right after it.
      uint32_t lo = 0;
      if (!word("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    appendRune(buf_, char32_t(cp));
    return true;
  }

  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; i++) {
      char c = *p_++;
      uint32_t d;
      if (c >= '0' && c <= '9') d = uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
      else return false;
      v = v << 4 | d;
    }
    return true;
  }

  // One UTF-8 sequence of two to four bytes: no overlong forms, no
  // surrogates, nothing past U+10FFFF (the lead byte's row of kLead).
  bool utf8() {
    const Lead l = kLead[uint8_t(*p_)];
    if (l.more == 0 || end_ - p_ <= l.more) return false;
    uint8_t b = uint8_t(p_[1]);
    if (b < l.lo || b > l.hi) return false;
    if (l.more >= 2 && (uint8_t(p_[2]) & 0xC0) != 0x80) return false;
    if (l.more == 3 && (uint8_t(p_[3]) & 0xC0) != 0x80) return false;
    p_ += l.more + 1;
    return true;
  }

  bool number() {
    const char* from = p_;
    bool neg = is('-');
    if (neg) ++p_;
    if (is('0')) {
      ++p_;
    } else if (digit()) {
      while (digit()) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (is('.')) {
      integral = false;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (is('e') || is('E')) {
      integral = false;
      ++p_;
      if (is('+') || is('-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (integral) {
      uint64_t u = 0;
      bool fits = true;
      for (const char* q = from + neg; q < p_ && fits; q++) {
        auto d = uint64_t(*q - '0');
        fits = u <= (std::numeric_limits<uint64_t>::max() - d) / 10;
        u = u * 10 + d;
      }
      // What does not fit 64 bits is read as a double, as the library does.
      if (fits && !neg) return r_.number_unsigned(u);
      if (fits && u <= uint64_t(std::numeric_limits<int64_t>::max()) + 1) return r_.number_integer(int64_t(0 - u));
    }
    double d = 0;
    auto [end, ec] = std::from_chars(from, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: strtod tells which (infinity
      // or the nearest it has), as the library's reading of it does. The
      // program never leaves the C locale, so '.' is the decimal point.
      std::string tok(from, p_);
      d = std::strtod(tok.c_str(), nullptr);
    } else if (ec != std::errc() || end != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    return r_.number_float(d);
  }

  const char* p_;
  const char* end_;
  Reader& r_;
  std::string buf_;
};

bool read(std::string_view body, Shape& root) {
  Reader r(&root);
  // Allocation failures are the only exceptions on the way.
  try {
    return Lexer(body, r).Run() && r.ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool decodeMode(std::string_view body, std::string& mode) {
  OneField top("mode", str(&mode));
  return read(body, top);
}

bool decodeProxy(std::string_view body, Proxy& p, bool entries) {
  ProxyFields top;
  top.p = &p;
  top.keepAll = entries;
  return read(body, top);
}

bool decodeEntryViews(std::string_view body, EntryViews& out) {
  out.Now.clear();
  out.All.clear();
  out.Decoded.clear();
  EntryFields top(body, out);
  return read(body, top);
}

bool decodeProxies(std::string_view body, std::map<std::string, Proxy>& out, bool groupsOnly, bool entries) {
  ProxiesTop top;
  top.map.out = &out;
  top.map.groupsOnly = groupsOnly;
  top.map.entries = entries;
  return read(body, top);
}

bool decodeTotals(std::string_view body, Totals& t) {
  ConnsTop top;
  top.t = &t;
  return read(body, top);
}

bool decodeConnections(std::string_view body, Connections& out) {
  ConnsTop top;
  top.t = &out.Total;
  top.conns = &out.Conns;
  return read(body, top);
}

bool decodeDelay(std::string_view body, double& delay) {
  OneField top("delay", number(&delay));
  return read(body, top);
}

}  // namespace zol::ctl
