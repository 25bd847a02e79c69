// The examples run as a user would run them: their processes started side by side, in the
// order the examples' comments give, each expected to end with status 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child.h"

namespace ipcb {
namespace {

// The examples are looked for beside the running test program: its own path is cut after the last
// separator of either kind, so "/b/x" with "fifo_pair" gives "/b/example_fifo_pair" plus the
// platform's suffix. Without a separator npos + 1 wraps to 0 and the bare file name is left.
std::string Example(char const* name) {
  std::string self = proc::SelfPath();
  return self.substr(0, self.find_last_of("/\\") + 1) + "example_" + name + IPCB_EXE_SUFFIX;
}

// A failed start is recorded with the path that was tried, but it does not end the test: the child
// goes back to the caller, whose wait still runs.
proc::Child Start(char const* example, std::vector<std::string> const& args) {
  proc::Child c = proc::Spawn(Example(example), args);
  EXPECT_TRUE(c.valid()) << Example(example);
  return c;
}

TEST(Examples, FifoPairDeliversEveryReadingOrReportsItsLoss) {
  std::string const name = test::UniqueName("ex_fifo");
  proc::Child consumer = Start("fifo_pair", {"consumer", name, "300"});
  proc::Child producer = Start("fifo_pair", {"producer", name, "300"});
  EXPECT_EQ(0, test::WaitExit(producer));
  EXPECT_EQ(0, test::WaitExit(consumer));
}

TEST(Examples, StatusWatcherSeesTheWriterFinish) {
  std::string const name = test::UniqueName("ex_status");
  proc::Child watcher = Start("status_watch", {"watcher", name});
  proc::Child writer = Start("status_watch", {"writer", name});
  EXPECT_EQ(0, test::WaitExit(writer));
  EXPECT_EQ(0, test::WaitExit(watcher));
}

TEST(Examples, ItemTableEditorsLoseNoIncrementUnderTheLock) {
  std::string const name = test::UniqueName("ex_table");
  proc::Child owner = Start("item_table", {"owner", name, "3", "300"});
  std::vector<proc::Child> editors;
  // The loop bound repeats the "3" given to the owner, and "300" is the same on both sides.
  for (int i = 0; i < 3; ++i) editors.push_back(Start("item_table", {"editor", name, "300"}));
  for (auto& e : editors) EXPECT_EQ(0, test::WaitExit(e));
  EXPECT_EQ(0, test::WaitExit(owner));
}

TEST(Examples, WrongUsageExitsWithTwo) {
  for (char const* example : {"fifo_pair", "status_watch", "item_table"}) {
    // A word that is none of the roles used above has to end in the usage status, 2.
    proc::Child c = Start(example, {"nonsense"});
    EXPECT_EQ(2, test::WaitExit(c)) << example;
  }
}

}  // namespace
}  // namespace ipcb
