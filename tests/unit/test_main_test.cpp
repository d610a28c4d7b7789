// The test's main routine: its texts and what happens when the store returns.
#include <gtest/gtest.h>

#include "support/seams.h"
#include "test/hypercall.h"

namespace {
int trigger_calls = 0;
}

// Stands in for the instruction-level trigger: here the store "did not
// fault", which is the failure path of a broken hypervisor.
extern "C" void test_trigger_fault() {
  ++trigger_calls;
  seam::events().emplace_back("trigger");
}

namespace {

TEST(TestMain, ReturningStorePrintsTheFailureLineAndReturnsMinusOne) {
  char arg0[] = "kernel";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  multiboot_info info{};
  const struct {
    multiboot_info* info;
    int argc;
    char** argv;
    char** envp;
  } cases[] = {{nullptr, 2, argv, nullptr}, {&info, 1, argv, envp}, {nullptr, 0, nullptr, nullptr}};
  for (const auto& c : cases) {
    seam::reset();
    trigger_calls = 0;
    EXPECT_EQ(test_main(c.info, c.argc, c.argv, c.envp), -1);
    EXPECT_EQ(trigger_calls, 1);
    // Two texts of their own, neither with a newline, the banner first.
    EXPECT_EQ(seam::events(), (std::vector<std::string>{"sim 2 BEGIN TEST: tovrask", "trigger", "sim 2 *****FAIL*****"}));
  }
}

} // namespace
