// What a run's set-up (search and creation of the process) costs a plain run,
// by where it is done. Every case runs its event loop on the benchmark's own
// thread, one run at a time:
//   BM_RunAsTheAgentDoes   Execute as the agent runs it: on Linux the loop's
//                          thread clones the child, which searches and execs
//                          by itself;
//   BM_RunSetUpOnThePool   Execute with the set-up on the pool, awaited by the
//                          run (as on Windows, and wherever the first way is
//                          not possible);
//   BM_RunSetUpOnTheLoop   the search and a blocking creation on the loop's
//                          thread, then the child followed there;
//   BM_PoolRoundTrip       the hop alone: an empty task to a warm pool and back;
//   BM_BothInTurn          the agent's way and the pool alternately, with the
//                          paired difference.
// The run is `bash -c "exit 0"`.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/runner/setup_pool.h"

namespace {

namespace asio = boost::asio;
using namespace qelva;

asio::awaitable<bool> setUpOnTheLoop(std::thread::id loop) {
    const runner::Deadline deadline = runner::deadlineAfter(runner::Clock::now(), 10);
    runner::Command command;
    command.name = "bash";
    command.args = {"-c", "exit 0"};
    runner::Located located = runner::locateProgram(command.name);
    if (located.error) co_return false;
    command.path = located.path;
    runner::Created created = runner::createProcess(command);
    if (created.error || std::this_thread::get_id() != loop) co_return false;
    const runner::Outcome outcome = co_await runner::followProcess(std::move(created.process), deadline, std::nullopt);
    co_return !outcome.error && !outcome.deadlineEnded;
}

void BM_RunSetUpOnTheLoop(benchmark::State& state) {
    asio::io_context ioc;
    for (auto _ : state) {
        auto ok = asio::co_spawn(ioc, setUpOnTheLoop(std::this_thread::get_id()), asio::use_future);
        ioc.run();
        ioc.restart();
        if (!ok.get()) state.SkipWithError("run failed");
    }
}

// The run both ways measure.
api::RunRequest exitZero() {
    api::RunRequest request;
    request.CheckID = "b";
    request.Shell = "bash";
    request.Script = "exit 0";
    request.TimeoutSeconds = 10;
    return request;
}

// A creation hook that does nothing sends every set-up to the pool.
class OnThePool {
public:
    OnThePool() { runner::SetCreationHookForTesting([](const runner::Command&) {}); }
    OnThePool(const OnThePool&) = delete;
    OnThePool& operator=(const OnThePool&) = delete;
    ~OnThePool() { runner::SetCreationHookForTesting(nullptr); }
};

bool runOnce(asio::io_context& ioc, const api::RunRequest& request) {
    auto response = asio::co_spawn(ioc, runner::Execute(request), asio::use_future);
    ioc.run();
    ioc.restart();
    return response.get().Status == "success";
}

void BM_RunAsTheAgentDoes(benchmark::State& state) {
    asio::io_context ioc;
    const api::RunRequest request = exitZero();
    for (auto _ : state) {
        if (!runOnce(ioc, request)) state.SkipWithError("run failed");
    }
}

void BM_RunSetUpOnThePool(benchmark::State& state) {
    asio::io_context ioc;
    const api::RunRequest request = exitZero();
    const OnThePool pool;
    for (auto _ : state) {
        if (!runOnce(ioc, request)) state.SkipWithError("run failed");
    }
}

void BM_PoolRoundTrip(benchmark::State& state) {
    asio::io_context ioc;
    auto hop = []() -> asio::awaitable<int> {
        auto task = awaitOnPool(runner::SetUpPool::shared(), [] { return 1; });
        co_return (co_await std::move(task)).value_or(0);
    };
    for (auto _ : state) {
        auto one = asio::co_spawn(ioc, hop(), asio::use_future);
        ioc.run();
        ioc.restart();
        benchmark::DoNotOptimize(one.get());
    }
}

// Both ways in turn, each iteration one run of each, so that the load of a
// shared machine falls on both alike: the medians of each and of the paired
// difference (pool minus the agent's way).
void BM_BothInTurn(benchmark::State& state) {
    asio::io_context ioc;
    const api::RunRequest request = exitZero();
    std::vector<double> asAgent;
    std::vector<double> onPool;
    std::vector<double> difference;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = runOnce(ioc, request);
        auto t1 = std::chrono::steady_clock::now();
        {
            const OnThePool pool;
            ok = runOnce(ioc, request) && ok;
        }
        auto t2 = std::chrono::steady_clock::now();
        if (!ok) state.SkipWithError("run failed");
        asAgent.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        onPool.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
        difference.push_back(onPool.back() - asAgent.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["agent_us"] = median(asAgent);
    state.counters["pool_us"] = median(onPool);
    state.counters["pool_minus_agent_us"] = median(difference);
}

BENCHMARK(BM_BothInTurn)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1000);
BENCHMARK(BM_RunAsTheAgentDoes)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_RunSetUpOnThePool)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_RunSetUpOnTheLoop)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);
BENCHMARK(BM_PoolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0)->Repetitions(5);

}  // namespace
