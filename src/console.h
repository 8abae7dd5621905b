// Console output and input. Every line shown to the user passes through the
// redaction filter and is written with one write(2), so lines written by
// different threads never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace zol {

// Every text shown to a person has its control characters escaped as \xHH:
// C0, DEL and C1 (as a character or as a lone byte of 0x80..0x9F), so that
// no server or profile text can drive the terminal. keepLayout leaves line
// feeds and tabs as they are.
std::string escapeControls(std::string_view s, bool keepLayout);
std::string escapeControls(std::string&& s, bool keepLayout);
// The same, appended to out.
void appendEscapedControls(std::string& out, std::string_view s, bool keepLayout);

// Writes text after redaction and escaping + "\n" to a descriptor in one
// write. Line feeds and tabs in text are escaped too: whatever a value holds,
// it is one line (infof, notef, warnf and the error line all come here).
void writeLine(int fd, std::string_view text);
// Writes text after redaction and escaping (line feeds and tabs kept), no
// newline added: for text that is laid out on several lines by design.
void writeRedacted(int fd, std::string_view text);
void writeRedacted(int fd, std::string&& text);
inline void writeRedacted(int fd, const char* text) { writeRedacted(fd, std::string_view(text)); }

template <class... A>
void infof(std::string_view fmt, const A&... a) { writeLine(1, sprintf(fmt, a...)); }
template <class... A>
void notef(std::string_view fmt, const A&... a) { writeLine(2, sprintf(fmt, a...)); }
template <class... A>
void warnf(std::string_view fmt, const A&... a) { writeLine(2, "warning: " + sprintf(fmt, a...)); }

// Indented JSON on standard output; prints nothing when the value cannot be
// encoded. Control characters in texts are JSON escapes (DEL and C1 included).
Result<void> printJSON(const ojson& v);
Result<void> printJSON(const json& v);

std::string humanBytes(int64_t n);

// One line of progress on standard error, redrawn in place (carriage return,
// the text, erase to the end of the line) and erased by Clear() or when it
// goes. It draws only when on and standard error is a terminal, so pipes,
// files and JSON output never see it; redraws come at most every 100 ms.
// Safe to use from several threads.
class ProgressLine {
 public:
  explicit ProgressLine(bool on);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool active() const { return on_; }
  void Show(std::string_view text);
  void Clear();

 private:
  const bool on_;
  bool drawn_ = false;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_{};
};

// Line input from one shared standard-input buffer.
Result<std::string> readLine();
Result<std::string> promptLine(std::string_view prompt);
Result<std::string> readPassword(std::string_view prompt);

}  // namespace zol
