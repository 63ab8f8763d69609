// The host child on Windows (see follow.h): its end seen through the process
// handle, its pipes read as overlapped named pipes, both on the completion
// port; no thread per run.

#include <windows.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include <optional>
#include <utility>

#include "internal/runner/follow.h"
#include "internal/runner/process_windows.h"
#include "internal/runner/run_groups_windows.h"
#include "internal/sys/error_text.h"

namespace qelva::runner {

namespace asio = boost::asio;
using asio::windows::object_handle;
using asio::windows::stream_handle;
using boost::system::error_code;
using windows::Handle;

namespace {

// The started child, from creation until its end has been seen.
class HostChild {
public:
    using Stream = stream_handle;

    explicit HostChild(StartedProcess::Host& host)
        : process_(std::move(host.started.process)), job_(std::move(host.started.job)),
          outRead_(std::move(host.started.outRead)), errRead_(std::move(host.started.errRead)) {}
    HostChild(const HostChild&) = delete;
    HostChild& operator=(const HostChild&) = delete;
    // The child does not run on unwatched; its job, unless let go of, ends
    // what the script started as it closes.
    ~HostChild() {
        if (!ended_) kill();
    }

    // When the event loop cannot take the process handle, the child keeps it
    // only to be ended; no wait is possible then.
    Result<> watch(const asio::any_io_executor& executor) {
        handle_.emplace(executor);
        error_code ec;
        handle_->assign(process_.get(), ec);
        if (ec) {
            handle_.reset();
            return Error{"wait: " + ec.message(), ec.value()};
        }
        process_.release();
        return {};
    }

    Result<> openPipes(Stream& out, Stream& err) {
        if (Result<> opened = adoptPipe(out, outRead_); !opened) return opened;
        return adoptPipe(err, errRead_);
    }

    bool hasEnded() const { return ended_; }
    std::optional<RunError> error() const { return error_; }

    // Exit code 1, once; a failed termination is not retried, and the run
    // then waits for the child to end by itself.
    void kill() {
        if (ended_ || killed_) return;
        killed_ = true;
        // With the kill-tree setting, all the script started first.
        if (job_) ::TerminateJobObject(job_.get(), 1);
        ::TerminateProcess(native(), 1);
    }

    void killTree() {
        treeKilled_ = true;
        if (job_) ::TerminateJobObject(job_.get(), 1);
    }

    asio::awaitable<void> ended() {
        if (!handle_) co_return;
        co_await asio::this_coro::throw_if_cancelled(false);
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        // Asio's wait on an object handle takes no per-operation cancellation:
        // without this the deadline could not cut the wait short, and the run
        // would last as long as its child.
        asio::cancellation_slot slot = state.slot();
        if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { handle_->cancel(); });
        auto [ec] = co_await handle_->async_wait(asio::as_tuple(asio::use_awaitable));
        if (slot.is_connected()) slot.clear();
        if (ec) co_return;
        DWORD code = 0;
        if (!::GetExitCodeProcess(native(), &code)) {
            error_ = RunError::failed("wait: " + sys::ErrorText(static_cast<int>(::GetLastError())));
        } else if (code != 0) {
            error_ = RunError::exited(code);
        }
        ended_ = true;
    }

    // Each read asks for no more than is already there, so none of them
    // waits.
    asio::awaitable<void> takeAvailable(Stream& pipe, Capture& capture) {
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe.native_handle(), nullptr, 0, nullptr, &available, nullptr) ||
                available == 0) {
                co_return;
            }
            auto [ec, n] =
                co_await pipe.async_read_some(capture.room(available), asio::as_tuple(asio::use_awaitable));
            capture.took(n);
            if (ec || n == 0) co_return;
        }
    }

    // A run that ended before its deadline leaves what its script started in
    // the background alone.
    void release() {
        if (!treeKilled_) groups::letGoOfRunJob(job_);
    }

private:
    HANDLE native() { return handle_ ? handle_->native_handle() : process_.get(); }

    // Until watch() hands it to handle_.
    Handle process_;
    // The run's job (the kill-tree setting): closing it ends whatever is
    // still in it, unless the run let go of it first.
    Handle job_;
    // Until openPipes() hands them to the run's streams.
    Handle outRead_;
    Handle errRead_;
    std::optional<object_handle> handle_;
    bool ended_ = false;
    bool killed_ = false;
    bool treeKilled_ = false;
    std::optional<RunError> error_;
};

}  // namespace

asio::awaitable<Outcome> followProcess(StartedProcess process, Deadline deadline,
                                       std::optional<std::size_t> maxOutput, RunHold held) {
    return followChild<HostChild>(std::move(process), deadline, maxOutput, std::move(held));
}

}  // namespace qelva::runner
