// Runs whose set-up is slow, on Windows (Wine in CI), with the stand-in shell
// as bash.exe: the event loop goes on with other runs while one creation
// hangs, and a set-up that outlasts its deadline leaves nothing behind.

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "internal/sys/wide.h"
#include "tests/runner/creation_gate.h"
#include "tests/runner/run_helpers.h"
#include "tests/support/settle.h"
#include "tests/support/temp_dir.h"
#include "tests/support/windows_host.h"

namespace qelva::runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Live processes whose parent is this one.
std::size_t childProcesses() {
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    std::size_t n = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == ::GetCurrentProcessId()) ++n;
    }
    ::CloseHandle(snapshot);
    return n;
}

std::size_t openHandles() {
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return n;
}

// The stand-in shell alone on an absolute PATH, for one test.
class SlowSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.emplace("qelva-setup");
        dir_ = temp_->path();
        fs::create_directories(dir_ / L"bin");
        fs::copy_file(test::selfDir() / L"fake_shell.exe", dir_ / L"bin" / L"bash.exe");
        for (const wchar_t* name : {L"PATH", L"PATHEXT", L"NoDefaultCurrentDirectoryInExePath"}) {
            saved_.emplace_back(name, test::getVariable(name));
        }
        test::setVariable(L"PATH", (dir_ / L"bin").wstring());
        test::setVariable(L"PATHEXT", std::nullopt);
        test::setVariable(L"NoDefaultCurrentDirectoryInExePath", L"");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) test::setVariable(name, value);
        temp_.reset();
    }

    std::optional<testing::TempDir> temp_;
    fs::path dir_;
    std::vector<std::pair<const wchar_t*, std::optional<std::wstring>>> saved_;
};

TEST_F(SlowSetUp, HoldsNoOtherRunOnTheSameLoop) {
    // One thread, as the smallest agent has: a loop that created processes
    // itself would be held by the slow creation.
    asio::io_context ioc;
    CreationGate gate("slow");
    std::optional<api::RunResponse> slow;
    std::optional<api::RunResponse> normal;
    bool normalWhileHeld = false;
    asio::co_spawn(ioc, Execute(request("bash", "out slow")),
                   [&](std::exception_ptr, api::RunResponse r) { slow = std::move(r); });
    // The normal run starts once the slow one is held; the wait for that
    // needs nothing of the loop.
    asio::post(ioc, [&] {
        EXPECT_TRUE(gate.waitHeld(1));
        asio::co_spawn(ioc, Execute(request("bash", "out normal")), [&](std::exception_ptr, api::RunResponse r) {
            normal = std::move(r);
            normalWhileHeld = gate.passed() == 0 && !gate.expired();
            gate.open();
        });
    });
    ioc.run();
    ASSERT_TRUE(slow && normal);
    EXPECT_TRUE(normalWhileHeld);
    EXPECT_EQ(normal->Status, "success");
    EXPECT_EQ(normal->Stdout, "normal");
    EXPECT_EQ(slow->Status, "success");
    EXPECT_EQ(slow->Stdout, "slow");
}

TEST_F(SlowSetUp, OutlastingTheDeadlineIsATimeoutAndLeavesNoChildOrHandle) {
    // Handles the event loop and the pool make on first use are not the run's.
    EXPECT_EQ(execute(request("bash", "out warm")).Status, "success");
    const std::size_t handlesBefore = openHandles();

    // Held until the run has answered: were the run to wait for its set-up,
    // it would answer only once the gate gave up holding.
    CreationGate gate("late", 10s);
    const fs::path marker = dir_ / L"survived";
    const api::RunResponse r =
        execute(request("bash", "out late; sleep 2000; touch " + sys::Narrow(marker.wstring()), 1));
    EXPECT_FALSE(gate.expired());
    EXPECT_EQ(gate.passed(), 0u);
    EXPECT_EQ(r.Status, "timeout");
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "execution timed out");
    EXPECT_EQ(r.ExitCode, -1);
    // The child is created now, for a run that is over, and must be ended.
    gate.open();

    testing::waitSettled([&] { return gate.passed() == 1 && childProcesses() == 0 && openHandles() == handlesBefore; },
                         200, 50ms);
    EXPECT_EQ(gate.passed(), 1u);
    EXPECT_EQ(childProcesses(), 0u);
    EXPECT_EQ(openHandles(), handlesBefore);
    // Had it run on, it would have made the marker by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace qelva::runner
