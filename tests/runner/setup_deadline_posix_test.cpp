// A set-up that outlasts its deadline on Linux, with the creation of the
// process held back: the run is a timeout and leaves nothing behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/runner/creation_gate.h"
#include "tests/runner/run_helpers.h"
#include "tests/support/posix_process_state.h"
#include "tests/support/settle.h"

namespace qelva::runner {
namespace {

using namespace std::chrono_literals;
using testing::openDescriptorCount;

// True when the process has no child at all, running or zombie. Looks
// without reaping, so that asking again cannot hide a zombie.
bool noChildren() {
    siginfo_t info{};
    errno = 0;
    return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

TEST(SlowSetUp, OutlastingTheDeadlineIsATimeoutAndLeavesNoChildOrDescriptor) {
    // Descriptors the event loop makes on first use are not the run's to count.
    EXPECT_EQ(execute(request("bash", "true")).Status, "success");
    const std::size_t descriptorsBefore = openDescriptorCount(::getpid());
    ASSERT_TRUE(noChildren());

    // Held until the run has answered: were the run to wait for its set-up,
    // it would answer only once the gate gave up holding.
    CreationGate gate("late", 10s);
    const api::RunResponse r = execute(request("bash", "echo late; sleep 30", 1));
    EXPECT_FALSE(gate.expired());
    EXPECT_EQ(gate.passed(), 0u);
    // Past the deadline, the search and the deadline's check behind it: the
    // child is created now, for a run that is over. Were it left running, it
    // would still be sleeping when the test looks; left unreaped, it would be
    // a zombie.
    gate.open();

    api::RunResponse expected;
    expected.CheckID = "check-7";
    expected.Status = "timeout";
    expected.Stderr = "execution timed out";
    expected.ExitCode = -1;
    EXPECT_EQ(r, expected);

    testing::waitSettled(
        [&] { return gate.passed() == 1 && noChildren() && openDescriptorCount(::getpid()) == descriptorsBefore; }, 200,
        50ms);
    EXPECT_EQ(gate.passed(), 1u);
    EXPECT_TRUE(noChildren());
    EXPECT_EQ(openDescriptorCount(::getpid()), descriptorsBefore);
}

}  // namespace
}  // namespace qelva::runner
