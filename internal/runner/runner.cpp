#include "internal/runner/runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <exception>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "internal/runner/process.h"
#include "internal/runner/run_slots.h"
#include "internal/runner/setup_pool.h"
#include "internal/text/case.h"
#include "internal/text/trim.h"

namespace qelva::runner {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kUnsupportedShell = "unsupported shell";
constexpr std::string_view kTimedOut = "execution timed out";

std::string toDigits(std::uint32_t value, int base) {
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
    return std::string(digits, end);
}

// Trimming where the bytes lie, so that the buffer read from the pipe becomes
// the response's field without a second allocation.
std::string trimmedInPlace(std::string s) {
    const std::string_view kept = text::Trim(s);
    const auto from = static_cast<std::size_t>(kept.data() - s.data());
    s.erase(from + kept.size());
    s.erase(0, from);
    return s;
}

std::atomic<CreationHook> creationHook{nullptr};
std::atomic<OutcomeHook> outcomeHook{nullptr};

// What the set-up pool hands back to the run.
struct SetUp {
    // Not found, refused, or not created.
    std::optional<RunError> error;
    // The deadline had passed when the start was due: nothing was started.
    bool deadlinePassed = false;
    StartedProcess process;
};

// Everything of a run that can block its thread; called on the set-up pool.
SetUp setUp(Command command, Deadline deadline) {
    SetUp done;
    Located located = locateProgram(command.name);
    if (located.error) {
        done.error = std::move(located.error);
        return done;
    }
    if (deadline.passed()) {
        done.deadlinePassed = true;
        return done;
    }
    command.path = std::move(located.path);
    if (const CreationHook hook = creationHook.load()) hook(command);
    Created created = createProcess(command);
    done.error = std::move(created.error);
    done.process = std::move(created.process);
    return done;
}

// The run's set-up on the set-up pool, then its child followed on the loop.
asio::awaitable<Outcome> setUpAndFollow(Command command, Deadline deadline, RunHold held) {
    using namespace asio::experimental::awaitable_operators;
    // A set-up that outlasts the deadline is not waited for: the run is a
    // timeout at its deadline, and a child created after that is ended on
    // the set-up pool, where the late set-up finishes.
    // (Named, not temporaries of the co_await: g++ 12 mishandles those.)
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline.at);
    const std::optional<std::size_t> maxOutput = command.containment.maxOutput;
    auto work = [command = std::move(command), deadline]() mutable { return setUp(std::move(command), deadline); };
    auto setUpDone = awaitOnPool(SetUpPool::shared(), std::move(work));
    auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ready = co_await (std::move(setUpDone) || std::move(deadlinePassed));

    Outcome outcome;
    std::optional<SetUp>* done = std::get_if<0>(&ready);
    if (done == nullptr || !done->has_value() || (*done)->deadlinePassed) {
        outcome.deadlineEnded = true;
    } else if ((*done)->error) {
        outcome.error = std::move((*done)->error);
    } else {
        outcome = co_await followProcess(std::move((*done)->process), deadline, maxOutput, std::move(held));
    }
    co_return outcome;
}

asio::awaitable<api::RunResponse> execute(api::RunRequest request, Containment containment,
                                          std::shared_ptr<RunSlots> slots) {
    api::RunResponse response;
    response.CheckID = std::move(request.CheckID);
    response.Status = "error";

    ShellCommand shell = shellCommand(request.Shell, request.Script);
    if (shell.program.empty()) {
        response.Stderr = kUnsupportedShell;
        response.ExitCode = -1;
        co_return response;
    }
    // The command holds its own copy now; a large script is kept once.
    std::string().swap(request.Script);

    // Made before the program is located: the search counts against the limit.
    const Deadline deadline = deadlineAfter(Clock::now(), request.TimeoutSeconds);

    // The wait for a slot counts against the limit as the search does; the
    // slot is held until the run's process has ended.
    std::optional<RunSlots::Token> slot;
    bool waitedOut = false;
    if (slots && !deadline.passed()) {
        slot = co_await slots->acquire(deadline.at);
        waitedOut = !slot || deadline.passed();
    }

    // Handed to the follower, which keeps it until the process has been
    // reaped, even when that is after the reply (a child that cannot be
    // ended is followed in the background): a slot is free only when its
    // script is gone.
    RunHold held = slot ? std::make_shared<RunSlots::Token>(std::move(*slot)) : nullptr;

    Command command;
    command.name = std::move(shell.program);
    command.args = std::move(shell.args);
    command.containment = containment;
    Outcome outcome;
    std::optional<Created> created;
    if (waitedOut || deadline.passed()) {
        outcome.deadlineEnded = true;
    } else if (creationHook.load() == nullptr && (created = createWithoutBlocking(command))) {
        // Nothing of this creation waited: no set-up pool, no hand-off.
        SetUpPool::shared().touch();
        if (created->error) {
            outcome.error = std::move(created->error);
        } else {
            outcome = co_await followProcess(std::move(created->process), deadline, containment.maxOutput,
                                             std::move(held));
        }
    } else {
        outcome = co_await setUpAndFollow(std::move(command), deadline, std::move(held));
    }

    if (const OutcomeHook hook = outcomeHook.load()) hook(deadline);
    // Trimmed after followProcess cut the output back to whole sequences.
    response.StdoutDropped = outcome.outDropped;
    response.StderrDropped = outcome.errDropped;
    response.Stdout = trimmedInPlace(std::move(outcome.out));
    response.Stderr = trimmedInPlace(std::move(outcome.err));

    // Before the run's own result: a run the deadline overtook is a timeout
    // whatever else went wrong with it.
    if (outcome.deadlineEnded || deadline.passed()) {
        response.Status = "timeout";
        response.ExitCode = -1;
        if (waitedOut) {
            // Nothing started: a busy host, not a slow script.
            response.Stderr = std::string(kTimedOut) + " waiting for one of the " +
                              std::to_string(slots->capacity()) + " running scripts to end";
        } else if (response.Stderr.empty()) {
            response.Stderr = kTimedOut;
        }
        co_return response;
    }

    const RunError* error = outcome.error ? &*outcome.error : nullptr;
    response.ExitCode = exitCode(error);
    if (error) {
        if (response.Stderr.empty()) response.Stderr = error->text();
        co_return response;
    }
    response.Status = "success";
    co_return response;
}

}  // namespace

RunError RunError::exited(std::uint32_t code) {
    RunError e;
    e.kind = Kind::Exited;
    e.code = code;
    return e;
}

RunError RunError::signalled(std::string description) {
    RunError e;
    e.kind = Kind::Signalled;
    e.detail = std::move(description);
    return e;
}

RunError RunError::failed(std::string message) {
    RunError e;
    e.kind = Kind::Failed;
    e.detail = std::move(message);
    return e;
}

std::string RunError::text() const {
    switch (kind) {
        case Kind::Exited:
            if (!detail.empty()) return detail;
            // Codes from 65,536 up are status values of a crashed process on
            // some hosts, which read better in hexadecimal.
            if (code < 65536) return "exit status " + toDigits(code, 10);
            return "exit status 0x" + toDigits(code, 16);
        case Kind::Signalled:
            return "signal: " + detail;
        case Kind::Failed:
            break;
    }
    return detail;
}

ShellCommand shellCommand(std::string_view shell, std::string_view script) {
    const std::string name = text::ToLower(text::Trim(shell));
    ShellCommand command;
    if (name == "bash") {
        command.program = "bash";
        command.args.emplace_back("-c");
    } else if (name == "powershell") {
        command.program = "powershell";
        command.args.emplace_back("-Command");
    } else {
        return command;
    }
    command.args.emplace_back(script);
    return command;
}

void SetCreationHookForTesting(CreationHook hook) { creationHook.store(hook); }

void SetOutcomeHookForTesting(OutcomeHook hook) { outcomeHook.store(hook); }

std::int64_t exitCode(const RunError* error) {
    if (error == nullptr) return 0;
    if (error->kind == RunError::Kind::Exited) return static_cast<std::int64_t>(error->code);
    return -1;
}

Deadline deadlineAfter(Clock::time_point now, std::int64_t seconds) {
    static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>);
    static_assert(std::is_same_v<Clock::rep, std::int64_t>);
    constexpr std::int64_t kPerSecond = 1'000'000'000;
    const Clock::time_point end = seconds > 0 ? Clock::time_point::max() : Clock::time_point::min();

    std::int64_t length = 0;
    if (__builtin_mul_overflow(seconds, kPerSecond, &length)) return Deadline{end};
    std::int64_t at = 0;
    if (__builtin_add_overflow(now.time_since_epoch().count(), length, &at)) return Deadline{end};
    return Deadline{Clock::time_point(Clock::duration(at))};
}

asio::awaitable<api::RunResponse> Execute(api::RunRequest request, Containment containment,
                                          std::shared_ptr<RunSlots> slots) {
    const auto executor = co_await asio::this_coro::executor;
    std::string checkID = request.CheckID;

    // Spawned without a cancellation slot: a caller that goes away (a closed
    // connection) must not stop the script.
    auto [failure, response] = co_await asio::co_spawn(
        executor, execute(std::move(request), containment, std::move(slots)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
    if (!failure) co_return std::move(response);

    // Only running out of memory gets here. The caller has no other way of
    // hearing about it than a response; the run's own resources were already
    // released by their owners as the failure unwound.
    api::RunResponse failed;
    failed.CheckID = std::move(checkID);
    failed.Status = "error";
    failed.ExitCode = -1;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        failed.Stderr = e.what();
    } catch (...) {
        failed.Stderr = "unknown failure";
    }
    co_return failed;
}

}  // namespace qelva::runner
