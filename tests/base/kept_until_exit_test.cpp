// Objects kept until the process ends: built in place from the arguments, and never destroyed.
#include "tamsevo/base/kept_until_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

namespace tamsevo {
namespace {

// Counts its destructions in a counter that outlives it.
struct Counted {
  Counted(std::atomic<int>* destroyed, std::string name)
      : destroyed(destroyed), name(std::move(name)) {}
  ~Counted() { destroyed->fetch_add(1); }
  std::atomic<int>* destroyed;
  std::string name;
};

TEST(KeptUntilExitTest, BuiltFromTheArgumentsAndNeverDestroyed) {
  std::atomic<int> destroyed{0};
  {
    KeptUntilExit<Counted> kept(&destroyed, "kept");
    EXPECT_EQ(kept->name, "kept");
    (*kept).name += " and changed";
    EXPECT_EQ(kept->name, "kept and changed");
  }
  EXPECT_EQ(destroyed.load(), 0);
  { Counted plain(&destroyed, "plain"); }
  EXPECT_EQ(destroyed.load(), 1) << "the counter itself works";
}

}  // namespace
}  // namespace tamsevo
