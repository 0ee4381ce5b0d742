// The service's memory budget, natively: what is taken stays under the
// limit, what is held already counts past it, and a holder gives its bytes
// back when it goes.
#include <gtest/gtest.h>

#include <utility>

#include "service/engine/memory_budget.h"

namespace {

using namespace zxservice;

TEST(ServiceMemoryBudget, TakesUpToItsLimitAndGivesBack) {
  MemoryBudget budget;
  budget.SetLimit(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(100);
  {
    BudgetHold hold(budget);
    EXPECT_TRUE(hold.GrowTo(80));
    EXPECT_FALSE(hold.GrowTo(101));
    EXPECT_EQ(hold.bytes(), 80u);
    BudgetHold moved = std::move(hold);
    EXPECT_EQ(budget.held(), 80u);
    moved.ForceTo(150);  // bytes that exist already count past the limit
    EXPECT_EQ(budget.held(), 150u);
    EXPECT_FALSE(budget.Take(1));
  }
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_FALSE(budget.Take(static_cast<size_t>(-1)));
}

}  // namespace
