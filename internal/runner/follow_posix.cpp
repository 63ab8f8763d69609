// The child followed on the event loop: its end (through a pidfd, or SIGCHLD
// where the kernel has none), its two pipes and the deadline awaited side by
// side.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/runner/drain.h"
#include "internal/runner/process_posix.h"
#include "internal/sys/error_text.h"
#include "internal/text/case.h"

namespace qelva::runner {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using boost::system::error_code;
using posix::BesideChild;
using posix::ChildPlan;
using posix::Fd;

namespace {

std::string describeSignal(int signal) {
    // glibc keeps the text of an unknown signal in a per-thread buffer, so
    // concurrent runs on several threads do not overwrite each other's.
    const char* description = ::strsignal(signal);
    return text::ToLower(description ? description : "signal " + std::to_string(signal));
}

std::optional<RunError> statusError(int status) {
    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) return std::nullopt;
        return RunError::exited(static_cast<std::uint32_t>(code));
    }
    if (WIFSIGNALED(status)) return RunError::signalled(describeSignal(WTERMSIG(status)));
    return RunError::failed("wait: unexpected status " + std::to_string(status));
}

// The same, from what waitid reports of an ended child.
std::optional<RunError> infoError(const siginfo_t& info) {
    switch (info.si_code) {
        case CLD_EXITED:
            if (info.si_status == 0) return std::nullopt;
            return RunError::exited(static_cast<std::uint32_t>(info.si_status));
        case CLD_KILLED:
        case CLD_DUMPED:
            return RunError::signalled(describeSignal(info.si_status));
        default:
            return RunError::failed("wait: unexpected code " + std::to_string(info.si_code));
    }
}

// Raw system calls: glibc 2.36 declares its own wrappers without C linkage,
// and older glibc has none.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// The started child, from spawn until it is reaped.
//
// A child that leads a process group of its own (the kill-tree setting) is
// not reaped when it ends, only seen to have ended: its zombie keeps its pid,
// and so the group's number, from being handed to another process, and above
// all to another run's child, which would lead a group of that number. Only
// once the run is done, and out of the enrolment that the agent's end kills,
// is the zombie released; until then signalling the group can reach nothing
// but what this run's script started.
//
// It keeps the agent's copies of the pipes' write ends until then. A child
// that exits closes its own ends a moment before its end can be waited for;
// were those the last, the pipes' end of file would wake the run once or
// twice on its own, only to find the child not yet reapable. Held, the end
// of file follows the reaping instead, in the same turn of the loop, and a
// run wakes once for its child's end. A process the script left behind
// still holds the pipes open after that, as it would have anyway.
class Child {
public:
    Child(pid_t pid, Fd outWrite, Fd errWrite, std::unique_ptr<BesideChild> beside, groups::Enrolment group)
        : pid_(pid), outWrite_(std::move(outWrite)), errWrite_(std::move(errWrite)), beside_(std::move(beside)),
          group_(std::move(group)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Where a group leader's zombie is released, its run done; and the last
    // resort when a run is abandoned mid-wait (its frame destroyed with the
    // event loop): a child never outlives its run unreaped. Killed first, so
    // the blocking wait is short.
    ~Child() {
        if (!ended_) kill();
        // Out of the enrolment first, under the lock the agent's end holds
        // while it kills: from then on nothing signals the group's number,
        // and the pid may be let go.
        group_ = groups::Enrolment();
        if (ended_ && !held_) return;
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // Prepares the wait for the child's end, with the pidfd its creation
    // gave if any: 0, or the system's error code when nothing can wake it.
    int watch(const asio::any_io_executor& executor, Fd pidfd) {
        // A pidfd turns readable when the child ends: no thread per child and
        // no process-wide signal handler. It is always close-on-exec.
        if (pidfd.get() < 0) pidfd.reset(openPidfd(pid_));
        if (pidfd.get() < 0) {
            // Only a kernel without pidfd (before 5.3) is followed another
            // way; an agent short of descriptors would be short of them for
            // the signal pipe too.
            if (errno != ENOSYS) return errno;
            return watchBySignal(executor);
        }
        error_code ec;
        pidfd_.emplace(executor);
        pidfd_->assign(pidfd.get(), ec);
        if (ec) {
            pidfd_.reset();
            return ec.value();
        }
        pidfd.release();
        return 0;
    }

    // SIGCHLD then wakes the wait and waitpid with WNOHANG tells whether it
    // was this child that ended. Asio queues a signal that arrives while no
    // wait is pending, and ended() looks before each wait, so no end is
    // missed.
    int watchBySignal(const asio::any_io_executor& executor) {
        error_code ec;
        try {
            // The first signal set of the process opens Asio's signal pipe,
            // and throws when it cannot.
            sigchld_.emplace(executor);
        } catch (const boost::system::system_error& e) {
            return e.code().value();
        }
        sigchld_->add(SIGCHLD, ec);
        if (!ec) return 0;
        sigchld_.reset();
        return ec.value();
    }

    // Whether the child's end is known; a group leader's zombie may still be
    // held (see Child).
    bool hasEnded() const { return ended_; }
    std::optional<RunError> error() const { return error_; }

    // At the deadline, whether the child still runs or not: what the script
    // left running (holding the pipes open, as it must be for the run to
    // last this long) ends too. Nothing without the kill-tree setting. The
    // leader, ended or not, is not yet reaped, so the group's number is
    // still this run's.
    void killTree() const { group_.kill(); }

    void kill() {
        if (ended_) return;
        // With the kill-tree setting the child leads a group of its own,
        // ended first so that nothing it started outlives it by a fork.
        group_.kill();
        // Until it is reaped the pid cannot be reused, and a group leader is
        // reaped only after its run leaves the enrolment, so neither call can
        // reach another process; without that setting only the direct child
        // is signalled, never its group.
        if (pidfd_ && sendSignal(pidfd_->native_handle(), SIGKILL) == 0) return;
        ::kill(pid_, SIGKILL);
    }

    // Returns once the child has ended, the wait is cancelled, or waiting
    // fails; hasEnded() tells which.
    asio::awaitable<void> ended() {
        co_await asio::this_coro::throw_if_cancelled(false);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // A pidfd is readable from the child's end on, so with one the first
        // look can wait for it; a signal may have come before the set did.
        bool look = !pidfd_ || ended_;
        while (!(look && tryReap())) {
            look = true;
            error_code ec;
            if (pidfd_) {
                std::tie(ec) = co_await pidfd_->async_wait(stream_descriptor::wait_read,
                                                           asio::as_tuple(asio::use_awaitable));
            } else if (sigchld_) {
                auto [signalled, number] = co_await sigchld_->async_wait(asio::as_tuple(asio::use_awaitable));
                ec = signalled;
            } else {
                co_return;
            }
            if (ec || cancelled(state)) co_return;
        }
    }

private:
    // Reaps the child once it has ended; a group leader only has its end
    // taken, its zombie held until the destructor (see Child).
    bool tryReap() {
        if (ended_) return true;
        int status = 0;
        siginfo_t info{};
        pid_t rc;
        if (group_) {
            int r;
            do {
                r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
            } while (r < 0 && errno == EINTR);
            if (r == 0 && info.si_pid == 0) return false;
            rc = r == 0 ? pid_ : -1;
            held_ = r == 0;
        } else {
            do {
                rc = ::waitpid(pid_, &status, WNOHANG);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0) return false;
        }
        const int waitError = errno;
        ended_ = true;
        outWrite_.reset();
        errWrite_.reset();
        // ECHILD: someone else reaped it (SIGCHLD set to SIG_IGN by the host
        // program); the pid is no longer ours to signal either way.
        if (rc < 0) {
            error_ = RunError::failed("wait: " + sys::ErrorText(waitError));
        } else {
            error_ = held_ ? infoError(info) : statusError(status);
        }
        // A child that failed before its exec left the reason, not the
        // status, as the run's result.
        if (beside_ && beside_->plan.step != ChildPlan::None) error_ = beside_->failure();
        return true;
    }

    pid_t pid_;
    Fd outWrite_;
    Fd errWrite_;
    // Freed after the destructor's wait, never while the child may write.
    std::unique_ptr<BesideChild> beside_;
    groups::Enrolment group_;
    bool ended_ = false;
    // Ended, and its zombie not yet released.
    bool held_ = false;
    std::optional<RunError> error_;
    std::optional<stream_descriptor> pidfd_;
    std::optional<asio::signal_set> sigchld_;
};

// Takes what the pipe holds at this moment and no more: a process the script
// left behind may keep writing for ever, and may hold the pipe open for ever.
void takeAvailable(stream_descriptor& pipe, Capture& capture) {
    int pending = 0;
    if (::ioctl(pipe.native_handle(), FIONREAD, &pending) != 0) return;
    auto left = static_cast<std::size_t>(std::max(pending, 0));
    while (left > 0) {
        const asio::mutable_buffer room = capture.room(left);
        const ssize_t n = ::read(pipe.native_handle(), room.data(), room.size());
        capture.took(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    Outcome outcome;

    Fd outRead = std::move(process.host().out.read);
    Fd errRead = std::move(process.host().err.read);
    const pid_t pid = std::exchange(process.host().pid, -1);
    Child child(pid, std::move(process.host().out.write), std::move(process.host().err.write),
                std::move(process.host().beside), std::move(process.host().group));
    if (const int err = child.watch(executor, std::move(process.host().pidfd))) {
        outcome.error = RunError::failed("pidfd_open: " + sys::ErrorText(err));
        co_return outcome;
    }

    stream_descriptor outPipe(executor);
    stream_descriptor errPipe(executor);
    error_code ec;
    outPipe.assign(outRead.get(), ec);
    if (!ec) outRead.release();
    if (!ec) errPipe.assign(errRead.get(), ec);
    if (!ec) errRead.release();
    if (ec) {
        child.kill();
        co_await child.ended();
        outcome.error = RunError::failed("read: " + ec.message());
        co_return outcome;
    }

    asio::steady_timer timer(executor, deadline.at);
    error_code outFailed;
    error_code errFailed;
    {
        const std::optional<std::size_t> limit = CurrentContainment().maxOutput;
        Capture out(outcome.out, outcome.outDropped, limit);
        Capture err(outcome.err, outcome.errDropped, limit);
        auto finished = drain(outPipe, out, outFailed) && drain(errPipe, err, errFailed) && child.ended();
        auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(finished) || std::move(deadlinePassed));
        outcome.deadlineEnded = first.index() == 1;

        if (outcome.deadlineEnded) child.killTree();
        if (!child.hasEnded()) {
            child.kill();
            co_await child.ended();
        }
        if (outcome.deadlineEnded) {
            takeAvailable(outPipe, out);
            takeAvailable(errPipe, err);
        }
    }
    outcome.error = child.hasEnded() ? child.error() : RunError::failed("wait: the child's end was lost");
    outcome.error = withReadFailures(std::move(outcome.error), outFailed, errFailed);
    co_return outcome;
}

}  // namespace qelva::runner
