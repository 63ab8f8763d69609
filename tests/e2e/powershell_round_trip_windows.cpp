// Round-trip tool (not a test: it measures, and nothing times a unit test):
// what the agent adds to a real PowerShell run under Wine. First, while this
// process is still single-threaded, it starts the console launcher
// (powershell.exe) with `-Command exit` itself, its standard input the null
// device and its output in two pipes read to their end, as the agent does;
// then it starts the agent and sends the same script as runs, one connection
// each. It prints the median of each and their ratio.
//
//   $ export WINEPREFIX=$PWD/build/windows/wine WINEDEBUG=-all
//   $ /usr/lib/wine/wine64 build/windows/tests/e2e/powershell_round_trip.exe [RUNS]
//
// The prefix must hold PowerShell (ctest --preset windows -R
// wine_powershell_install puts it there). Exit status 1 when PowerShell is
// missing, a start fails or a reply is wrong.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/wine_powershell.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;
using namespace qelva::test::wine;

class Handle {
public:
    explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE handle = nullptr) {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE get() const { return handle_; }
    HANDLE* out() { return &handle_; }

private:
    HANDLE handle_;
};

void drain(HANDLE pipe) {
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
    }
}

// One start of the launcher as the agent makes it, to its end and the end of
// both pipes; nothing when it cannot be started or its code is not 0.
std::optional<Millis> bareRun(const fs::path& launcher) {
    const auto start = Clock::now();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite;
    if (!::CreatePipe(outRead.out(), outWrite.out(), &inherit, 0) ||
        !::CreatePipe(errRead.out(), errWrite.out(), &inherit, 0)) {
        return std::nullopt;
    }
    ::SetHandleInformation(outRead.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead.get(), HANDLE_FLAG_INHERIT, 0);
    const Handle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr));
    std::wstring line = L"powershell -Command exit";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = STARTF_USESTDHANDLES;
    info.hStdInput = null.get();
    info.hStdOutput = outWrite.get();
    info.hStdError = errWrite.get();
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(launcher.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT, nullptr,
                          nullptr, &info, &process)) {
        return std::nullopt;
    }
    const Handle child(process.hProcess);
    const Handle thread(process.hThread);
    outWrite.reset();
    errWrite.reset();
    ::WaitForSingleObject(child.get(), INFINITE);
    drain(outRead.get());
    drain(errRead.get());
    DWORD code = 1;
    ::GetExitCodeProcess(child.get(), &code);
    if (code != 0) return std::nullopt;
    return Millis(Clock::now() - start);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (const auto missing = powershellMissing()) {
        std::printf("FAILED: %s\n", missing->c_str());
        return 1;
    }
    const fs::path self = qelva::test::selfDir();
    const fs::path launcherDir = self / QELVA_LAUNCHER_DIR_RELATIVE;

    // One start first of each kind, not counted: it brings PowerShell's
    // files into the cache.
    std::vector<double> bare;
    for (int i = 0; i <= runs; ++i) {
        const std::optional<Millis> took = bareRun(launcherDir / L"powershell.exe");
        if (!took) {
            std::printf("FAILED: the launcher did not run `-Command exit` to 0\n");
            return 1;
        }
        if (i > 0) bare.push_back(took->count());
    }

    qelva::testing::TempDir temp("qelva-powershell-round-trip");
    std::optional<Agent> agent;
    std::uint16_t port = 0;
    if (!startAgent(agent, port, self / QELVA_AGENT_RELATIVE, launcherDir, temp.path(), {})) {
        std::printf("FAILED: the agent does not listen: %s\n", agent->log().c_str());
        return 1;
    }
    const std::string expected =
        R"({"check_id":"rt","status":"success","stdout":"","stderr":"","exit_code":0})"
        "\n";
    std::vector<double> trips;
    for (int i = 0; i <= runs; ++i) {
        const auto start = Clock::now();
        const std::string reply = bodyOf(exchangeOnce(port, runRequest("rt", "exit", 60)));
        const Millis took = Clock::now() - start;
        if (reply != expected) {
            std::printf("FAILED: the agent answered %s\n", reply.c_str());
            return 1;
        }
        if (i > 0) trips.push_back(took.count());
    }
    const double bareMedian = median(bare), tripMedian = median(trips);
    std::printf("powershell -Command exit under Wine, %d runs each (medians):\n", runs);
    std::printf("  bare start of the launcher, single-threaded: %8.1f ms\n", bareMedian);
    std::printf("  round trip through the agent:                %8.1f ms\n", tripMedian);
    std::printf("  ratio (agent / bare):                        %8.2f\n", tripMedian / bareMedian);
    return 0;
}
