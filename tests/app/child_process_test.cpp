// The child-process helper every end-to-end test stops its server with: a
// wait for an ended child answers at once whatever happened to the child
// before (reaped by someone else, waited for already, never started), and a
// helper that never started a child reaps none of the test's other children.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// Blocks until `pid` has ended, leaving it to be reaped.
void awaitEnd(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// A child that exits with 3 at once and has ended when this returns.
void startEnded(ChildProcess& child, const TempDir& dir) {
  child.start(dir.path(), "/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child.started());
  ASSERT_NO_FATAL_FAILURE(awaitEnd(child.pid()));
}

// A wait on a child that can't be seen ending would poll for the whole
// patience; every one of these must answer before it runs out.
TEST(ChildProcessTest, AWaitAnswersAtOnceWhateverBecameOfTheChild) {
  struct Case {
    const char* name;
    std::function<void(ChildProcess&, const TempDir&)> before;  // what happens to the child first
    int exitCode;                                               // what waitForExitCode() answers then
  };
  const Case cases[] = {
      {"ended", [](ChildProcess&, const TempDir&) {}, 3},
      {"waited for already", [](ChildProcess& child, const TempDir&) { EXPECT_EQ(child.waitForExitCode(), 3); }, 3},
      {"reaped by someone else",
       [](ChildProcess& child, const TempDir&) { EXPECT_EQ(waitpid(child.pid(), nullptr, 0), child.pid()); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ChildProcess child;
    ASSERT_NO_FATAL_FAILURE(startEnded(child, dir));
    c.before(child, dir);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(child.waitForExitCode(), c.exitCode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, patience(ChildProcess::kPatience));
  }
}

TEST(ChildProcessTest, AHelperThatStartedNothingReapsNoOtherChild) {
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(5);
  ASSERT_NO_FATAL_FAILURE(awaitEnd(other));

  ChildProcess never;
  EXPECT_EQ(never.waitForExit(), -1);

  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), other) << "the other child was reaped by the helper";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
}

}  // namespace
