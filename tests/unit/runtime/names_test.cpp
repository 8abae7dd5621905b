// The name index of shell completion read back: only a whole index of ours
// answers; anything in doubt gives nothing, so that the profile answers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "runtime/runtime.h"
#include "store/store.h"
#include "tempdir.h"

namespace zol::runtime {
namespace {

namespace fs = std::filesystem;
using zol::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spill(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class NameIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    st.Dir = tmp.mkdir("data", 0700);
    state.Mode = "rule";
    view.Options = {"HK 01", "end", "-x"};
    view.Groups = {{"Proxy", "select", {"HK 01", "end", "-x"}}, {"Media", "select", {"HK 01", "DIRECT"}}};
    SaveNames(st, state, view);
    index = st.Path("completion_names");
    whole = slurp(index);
  }

  std::optional<Names> all() { return LoadNames(st, state, {.main = true, .groups = true, .entriesOf = "Media"}); }

  TempDir tmp{"zol-names"};
  store::Store st;
  store::State state;
  patch::Built view;
  std::string index, whole;
};

TEST_F(NameIndex, AWholeIndexAnswers) {
  auto n = all();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Main, view.Options);
  EXPECT_EQ(n->Groups, (std::vector<std::string>{"Proxy", "Media"}));
  ASSERT_TRUE(n->Entries);
  EXPECT_EQ(*n->Entries, (std::vector<std::string>{"HK 01", "DIRECT"}));
}

// Groups whose name the index cannot hold are counted, so that a reader who
// needs every group knows when it has not got them all; an index of the
// layout that did not count them is still read, as not counting them.
TEST_F(NameIndex, GroupsLeftOutAreCounted) {
  ASSERT_TRUE(all());
  EXPECT_EQ(all()->LeftOut, 0u);
  std::string before = whole;
  const std::string layout = ",\"layout\":2}", leftOut = "left-out 0\n";
  ASSERT_NE(before.find(layout), std::string::npos);
  ASSERT_NE(before.find(leftOut), std::string::npos);
  before.replace(before.find(layout), layout.size(), "}");
  before.erase(before.find(leftOut), leftOut.size());
  spill(index, before);
  auto first = all();
  ASSERT_TRUE(first) << "the layout before";
  EXPECT_FALSE(first->Counted);
  EXPECT_EQ(first->Main, view.Options);
  EXPECT_EQ(first->Groups, (std::vector<std::string>{"Proxy", "Media"}));
  spill(index, before + "left-out 0\nend\n");
  EXPECT_FALSE(all()) << "the layout before, with lines after its end";

  view.Groups.push_back({"Two\nLines", "select", {"HK 01"}});
  view.Groups.push_back({"Last", "select", {"DIRECT"}});
  SaveNames(st, state, view);
  auto n = all();
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->Counted);
  EXPECT_EQ(n->Groups, (std::vector<std::string>{"Proxy", "Media", "Last"}));
  EXPECT_EQ(n->LeftOut, 1u);
}

// Cut after any line, it answers nothing: a group lost at the end would
// otherwise go unnoticed.
TEST_F(NameIndex, ACutIndexAnswersNothing) {
  for (size_t nl = whole.find('\n'); nl + 1 < whole.size(); nl = whole.find('\n', nl + 1)) {
    spill(index, whole.substr(0, nl + 1));
    EXPECT_FALSE(all()) << "cut after byte " << nl;
  }
  spill(index, whole.substr(0, whole.size() - 1));
  EXPECT_FALSE(all()) << "last line without its line end";
  spill(index, whole + "group Late\n0\n");
  EXPECT_FALSE(all()) << "lines after the end";
}

// What lies in the data directory under the index's name may be anything.
TEST_F(NameIndex, WhatIsInDoubtAnswersNothing) {
  const std::string victim = tmp.put("victim", whole);
  const std::string mainCount = "\nmain\n3\n";
  ASSERT_NE(whole.find(mainCount), std::string::npos);
  auto recount = [&](const std::string& count) {
    std::string t = whole;
    t.replace(t.find(mainCount), mainCount.size(), "\nmain\n" + count + "\n");
    spill(index, t);
  };
  struct Case {
    const char* label;
    std::function<void()> plant;
  } cases[] = {
      {"a count far beyond the lines", [&] { recount("999999999"); }},
      {"a count one beyond the lines present", [&] { recount("15"); }},
      {"a count that swallows the end", [&] { recount("14"); }},
      {"a count that swallows the groups left out", [&] { recount("13"); }},
      {"a count that is no number", [&] { recount("3x"); }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(index.c_str(), 0600), 0); }},
      {"a link out of the data directory", [&] { fs::create_symlink(victim, index); }},
      {"a sparse 2 GiB file",
       [&] {
         spill(index, whole);
         ASSERT_EQ(::truncate(index.c_str(), off_t(2) << 30), 0);
       }},
  };
  for (const auto& c : cases) {
    fs::remove(index);
    c.plant();
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_FALSE(all()) << c.label;
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << c.label;
  }
  if (::geteuid() == 0) {
    fs::remove(index);
    spill(index, whole);
    ASSERT_EQ(::chown(index.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(all()) << "an index of another user";
  }
}

}  // namespace
}  // namespace zol::runtime
