// Start-up failures end the process with status 101 and one line on stderr.
// A binary of its own: no bus or other helper processes that would keep the
// death test's pipe open.
#include <gtest/gtest.h>

#include "qv_shell/context.hpp"

TEST(ContextDeathTest, FailedConstructionEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(qv_shell::build_context_or_exit("/korvane/app"), ::testing::ExitedWithCode(101),
              "^the generated shell context panicked during creation: the embedded front end has no "
              "/korvane/app/index.html\n$");
}
