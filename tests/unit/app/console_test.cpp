/*
 * Checks the console helpers by what reaches the file descriptors. The output tests point
 * descriptor 1 or 2 at a temporary file while the calls run and compare the bytes afterwards. The
 * input tests go the other way: a forked child reads prepared bytes from a pipe as its standard
 * input and reports each result over a second pipe. The secret of the output test has to be
 * registered before the calls whose text must lose it.
 */
#include "console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "capture.h"
#include "scrub/scrub.h"

namespace zol {
namespace {

TEST(HumanBytes, Table) {
  // The unit is settled before rounding: 1048575 / 1024 is 1023.999, which prints as 1024.0 KB and
  // not as 1.0 MB. Negative counts stay in plain bytes, down to INT64_MIN.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},         {1023, "1023 B"},        {1024, "1.0 KB"},    {1536, "1.5 KB"},
               {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {-5, "-5 B"},        {INT64_MIN, "-9223372036854775808 B"},
               {INT64_MAX, "8.0 EB"},   {int64_t(5) << 40, "5.0 TB"}};
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

TEST(Output, LinesAreRedactedAndPrefixed) {
  scrub::Register("hunter2hunter2");
  std::string err = testing::captureFd(2, [] {
    warnf("key %s", "hunter2hunter2");
    notef("note %d", 5);
  });
  EXPECT_EQ(err, "warning: key [redacted]\nnote 5\n");
  std::string out = testing::captureFd(1, [] {
    infof("%q", "a\tb");
    ASSERT_TRUE(printJSON(ojson{{"b", "<x>"}, {"a", "hunter2hunter2"}}).has_value());
  });
  // Declared order is kept: "b" was declared first.
  EXPECT_EQ(out, "\"a\\tb\"\n{\n  \"b\": \"\\u003cx\\u003e\",\n  \"a\": \"[redacted]\"\n}\n");
  std::string none = testing::captureFd(1, [] { EXPECT_FALSE(printJSON(ojson(std::nan(""))).has_value()); });
  EXPECT_EQ(none, "");
}

// Reading standard input happens in a child so the test's own stdin stays untouched.
std::string readInChild(const std::string& input, int lines, bool password) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  // The child has to close its copy of in[1]. A pipe reports its end only when no write end is
  // open, so with that copy left the last read would wait for ever.
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(in[1]);
    ::close(out[0]);
    for (int i = 0; i < lines; i++) {
      auto l = password ? readPassword("Password: ") : readLine();
      std::string rep = l ? "[" + *l + "]" : "<" + l.error().message() + ">";
      (void)!::write(1, rep.data(), rep.size());
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return got;
}

TEST(Input, ReadLine) {
  EXPECT_EQ(readInChild("one\r\ntwo\nlast", 4, false), "[one][two][last]<EOF>");
  EXPECT_EQ(readInChild("", 1, false), "<EOF>");
  // A pipe gets no prompt, and lines keep coming from the same buffer.
  EXPECT_EQ(readInChild("pw1\npw2\n", 2, true), "[pw1][pw2]");
}

}  // namespace
}  // namespace zol
