// The host child on Linux (see follow.h): its end seen through a pidfd, or
// SIGCHLD where the kernel has none, its pipes read through descriptors.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/runner/follow.h"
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
// It keeps the agent's copies of the pipes' write ends until then. A child
// that exits closes its own ends a moment before its end can be waited for;
// were those the last, the pipes' end of file would wake the run once or
// twice on its own, only to find the child not yet reapable. Held, the end
// of file follows the reaping instead, in the same turn of the loop, and a
// run wakes once for its child's end. A process the script left behind
// still holds the pipes open after that, as it would have anyway.
class HostChild {
public:
    using Stream = stream_descriptor;

    explicit HostChild(StartedProcess::Host& host)
        : pid_(std::exchange(host.pid, -1)), pidfd_(std::move(host.pidfd)), outRead_(std::move(host.out.read)),
          errRead_(std::move(host.err.read)), outWrite_(std::move(host.out.write)),
          errWrite_(std::move(host.err.write)), beside_(std::move(host.beside)), group_(std::move(host.group)),
          controlGroup_(std::move(host.controlGroup)) {}
    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;
    ~HostChild() { release(); }

    // Prepares the wait for the child's end, with the pidfd its creation
    // gave if any.
    Result<> watch(const asio::any_io_executor& executor) {
        executor_ = executor;
        const int err = watchByPidfd(executor);
        if (err == 0) return {};
        return Error{"pidfd_open: " + sys::ErrorText(err), err};
    }

    Result<> openPipes(Stream& out, Stream& err) {
        if (Result<> opened = adoptPipe(out, outRead_); !opened) return opened;
        return adoptPipe(err, errRead_);
    }

    // Whether the child's end is known; a group leader's zombie may still be
    // held (see release).
    bool hasEnded() const { return ended_; }
    std::optional<RunError> error() const { return error_; }

    // Whether the child still runs or not. The leader, ended or not, is not
    // yet released, so the group's number is still this run's (see release).
    // The control group, where the run has one, reaches what left the
    // process group too.
    void killTree() const {
        group_.kill();
        if (controlGroup_) controlGroup_->kill();
    }

    void kill() {
        if (ended_) return;
        // With the kill-tree setting the child leads a group of its own,
        // ended first so that nothing it started outlives it by a fork.
        killTree();
        // The pid is not released yet (see release), so neither call can
        // reach another process; without that setting only the direct child
        // is signalled, never its group.
        if (pidWatch_ && sendSignal(pidWatch_->native_handle(), SIGKILL) == 0) return;
        ::kill(pid_, SIGKILL);
    }

    asio::awaitable<void> ended() {
        co_await asio::this_coro::throw_if_cancelled(false);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // A pidfd is readable from the child's end on, so with one the first
        // look can wait for it; a signal may have come before the set did.
        bool look = !pidWatch_ || ended_;
        while (!(look && tryReap())) {
            look = true;
            error_code ec;
            if (pidWatch_) {
                std::tie(ec) = co_await pidWatch_->async_wait(stream_descriptor::wait_read,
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

    // Takes what the pipe holds at this moment and no more: a process the
    // script left behind may keep writing for ever, and may hold the pipe
    // open for ever. Reads that cannot wait, so nothing here suspends.
    asio::awaitable<void> takeAvailable(Stream& pipe, Capture& capture) {
        int pending = 0;
        if (::ioctl(pipe.native_handle(), FIONREAD, &pending) != 0) co_return;
        auto left = static_cast<std::size_t>(std::max(pending, 0));
        while (left > 0) {
            const asio::mutable_buffer room = capture.room(left);
            const ssize_t n = ::read(pipe.native_handle(), room.data(), room.size());
            capture.took(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) co_return;
            left -= static_cast<std::size_t>(n);
        }
    }

    // The group leader's rule. A child that leads a process group of its
    // own (the kill-tree setting) is not reaped when it ends, only seen to
    // have ended (tryReap): its zombie keeps its pid, and so the group's
    // number, from being handed to another process, and above all to
    // another run's child, which would lead a group of that number. Only
    // here, its run done and out of the enrolment that the agent's end
    // kills, is the zombie released; until then signalling the group, or
    // the pid, can reach nothing but what this run's script started.
    //
    // Also the last resort when a run is abandoned mid-wait: a child never
    // outlives its run unreaped. Killed first, so the blocking wait is short.
    void release() {
        if (released_) return;
        released_ = true;
        if (!ended_) kill();
        // Out of the enrolment first, under the lock the agent's end holds
        // while it kills: from then on nothing signals the group's number,
        // and the pid may be let go.
        group_ = groups::Enrolment();
        if (!ended_ || held_) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        // A control group outlives its run while what the script left
        // running goes on; it is removed once empty, and ended with the
        // agent meanwhile. Without the loop (never watched) it is given up
        // here: ended and removed.
        if (controlGroup_ && executor_) cgroups::RemoveWhenEmpty(std::move(controlGroup_), *executor_);
        controlGroup_.reset();
    }

private:
    // 0, or the system's error code when nothing can wake the wait.
    int watchByPidfd(const asio::any_io_executor& executor) {
        // A pidfd turns readable when the child ends: no thread per child and
        // no process-wide signal handler. It is always close-on-exec.
        if (pidfd_.get() < 0) pidfd_.reset(openPidfd(pid_));
        if (pidfd_.get() < 0) {
            // Only a kernel without pidfd (before 5.3) is followed another
            // way; an agent short of descriptors would be short of them for
            // the signal pipe too.
            if (errno != ENOSYS) return errno;
            return watchBySignal(executor);
        }
        error_code ec;
        pidWatch_.emplace(executor);
        pidWatch_->assign(pidfd_.get(), ec);
        if (ec) {
            pidWatch_.reset();
            return ec.value();
        }
        pidfd_.release();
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

    // Reaps the child once it has ended; a group leader only has its end
    // taken, its zombie held until release.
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
    // Until watch() hands it to pidWatch_.
    Fd pidfd_;
    // Until openPipes() hands them to the run's streams.
    Fd outRead_;
    Fd errRead_;
    Fd outWrite_;
    Fd errWrite_;
    // Freed after release's wait, never while the child may write.
    std::unique_ptr<BesideChild> beside_;
    groups::Enrolment group_;
    std::unique_ptr<cgroups::Group> controlGroup_;
    std::optional<asio::any_io_executor> executor_;
    bool ended_ = false;
    // Ended, and its zombie not yet released.
    bool held_ = false;
    bool released_ = false;
    std::optional<RunError> error_;
    std::optional<stream_descriptor> pidWatch_;
    std::optional<asio::signal_set> sigchld_;
};

}  // namespace

asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline,
                                       std::optional<std::size_t> maxOutput, RunHold held) {
    return followChild<HostChild>(std::move(process), deadline, maxOutput, std::move(held));
}

}  // namespace qelva::runner
