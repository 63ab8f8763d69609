#pragma once

// Following a child to its end or its deadline, written once for every host:
// both pipes, the child's end and the deadline awaited side by side, what the
// output limit lets a run keep, and the final drain. What a host does its own
// way is its host child (host_child_posix.cpp, host_child_windows.cpp), which
// instantiates followChild below for followProcess.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "internal/error/error.h"
#include "internal/runner/process.h"
#include "internal/runner/runner.h"
#include "internal/sys/error_text.h"
#include "internal/text/utf8.h"

namespace qelva::runner {

// The first read of a stream asks for this much; the buffer then doubles.
inline constexpr std::size_t kFirstRead = 4096;
// What one read may take at most: a pipe holds 64 KiB by default.
inline constexpr std::size_t kMaxRead = 64 * 1024;

// Room for the next read past the `used` bytes the buffer holds, returned as
// its length, never reaching past `limit` bytes. The buffer's size runs ahead
// of `used` (the caller cuts it back when it is done), so each byte is
// zero-filled once, when the room reaches it, not again before every read: a
// child writing many small pieces would otherwise pay for clearing a whole
// window each time. Growing geometrically keeps each stream in one allocation
// that is rarely moved, and only room about to be read into is touched, so
// the host lends pages for output, not for capacity.
inline std::size_t makeRoom(std::string& buffer, std::size_t used,
                            std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    if (used >= limit) return 0;
    if (buffer.capacity() - used < kFirstRead) {
        buffer.reserve(std::min(std::max(buffer.capacity() * 2, used + kFirstRead), limit));
    }
    if (buffer.size() < used + kFirstRead) buffer.resize(std::min({buffer.capacity(), used + kMaxRead, limit}));
    return std::min(buffer.size() - used, kMaxRead);
}

// Where the bytes of one output stream go: into the buffer up to the run's
// limit, then into a scratch area that is only counted, so that a child
// writing without end is still read (it never blocks on a full pipe) while
// the agent holds no more than the limit of it. With no limit every byte is
// kept, as the contract has it.
class Capture {
public:
    Capture(std::string& buffer, std::uint64_t& dropped, std::optional<std::size_t> limit)
        : buffer_(buffer), dropped_(dropped), used_(buffer.size()),
          limit_(limit.value_or(std::numeric_limits<std::size_t>::max())) {}
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture() { buffer_.resize(used_); }

    // Where the next read goes, at most `wanted` bytes. A buffer the host
    // will not let grow is the output limit reached early: the rest is read
    // and counted, so that the script never blocks on a full pipe and the
    // run still ends with the script.
    boost::asio::mutable_buffer room(std::size_t wanted = kMaxRead) {
        try {
            if (const std::size_t window = makeRoom(buffer_, used_, limit_)) {
                keeping_ = true;
                return boost::asio::buffer(buffer_.data() + used_, std::min(window, wanted));
            }
        } catch (const std::bad_alloc&) {
            // The reply is made of what is kept, and its encoding needs
            // more again (escapes, and its own geometric growth): three
            // quarters are given back, counted as dropped, so that the run
            // can still be answered.
            const std::size_t keep = used_ / 4;
            dropped_ += used_ - keep;
            used_ = keep;
            buffer_.resize(keep);
            buffer_.shrink_to_fit();
            limit_ = used_;
        }
        keeping_ = false;
        if (!scratch_) scratch_.reset(new (std::nothrow) char[kMaxRead]);
        if (!scratch_) return boost::asio::buffer(spare_, std::min(sizeof spare_, wanted));
        return boost::asio::buffer(scratch_.get(), std::min(kMaxRead, wanted));
    }

    // The last read into room() took `n` bytes.
    void took(std::size_t n) {
        if (keeping_) {
            used_ += n;
        } else {
            dropped_ += n;
        }
    }

private:
    std::string& buffer_;
    std::uint64_t& dropped_;
    std::size_t used_;
    std::size_t limit_;
    bool keeping_ = true;
    std::unique_ptr<char[]> scratch_;
    // Where dropped bytes go when not even the scratch area can be had.
    char spare_[512];
};

// A kept prefix that ends inside a UTF-8 sequence (the limit fell there) is
// cut back to the sequence's start; the bytes cut count as dropped. Bytes
// that could never start or continue a sequence are left as the child wrote
// them: only the limit's own cut is undone.
inline void cutToWholeSequence(std::string& kept, std::uint64_t& dropped) {
    if (dropped == 0 || kept.empty()) return;
    std::size_t lead = kept.size();
    // A sequence is at most four bytes: its lead is among the last four.
    for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
        --lead;
        if ((static_cast<unsigned char>(kept[lead]) & 0xC0) != 0x80) break;
    }
    const std::string_view tail(kept.data() + lead, kept.size() - lead);
    if (text::DecodeUtf8Prefix(tail).Status != text::Utf8Status::Truncated) return;
    dropped += tail.size();
    kept.resize(lead);
}

// Whether a failed read is how the host reports a pipe's end: `eof` (a read
// of nothing, and Windows' ERROR_HANDLE_EOF, which Asio maps to it) or
// Windows' ERROR_BROKEN_PIPE once every writer has gone (Asio's broken_pipe
// there; on POSIX that is EPIPE, which a read never reports).
inline bool isEndOfFile(const boost::system::error_code& ec) {
    return ec == boost::asio::error::eof || ec == boost::asio::error::broken_pipe;
}

// Copies the pipe into the buffer until end of file, a read failure, or the
// run's wait being cancelled at the deadline. A failure is no end of file:
// the output is cut short, so it is kept in `failure` for the run to report,
// and the pipe is closed at once, so that a child still writing gets an error
// instead of blocking for ever on a pipe that nobody reads.
template <class Stream>
boost::asio::awaitable<void> drain(Stream& pipe, Capture& capture, boost::system::error_code& failure) {
    namespace asio = boost::asio;
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        auto [ec, n] = co_await pipe.async_read_some(capture.room(), asio::as_tuple(asio::use_awaitable));
        capture.took(n);
        if (state.cancelled() != asio::cancellation_type::none) break;
        if (!ec) continue;
        if (!isEndOfFile(ec)) {
            failure = ec;
            boost::system::error_code ignored;
            pipe.close(ignored);
        }
        break;
    }
}

// The run's error once its output is drained: a read failure of either pipe
// is reported in place of what the child's end alone would say, since the
// output is incomplete whatever the child did. A non-zero exit code of the
// child's own is kept beside it.
inline std::optional<RunError> withReadFailures(std::optional<RunError> error,
                                               const boost::system::error_code& out,
                                               const boost::system::error_code& err) {
    const boost::system::error_code& failed = out ? out : err;
    if (!failed) return error;
    const std::string text =
        "read: " + (failed.category() == boost::system::system_category() ? sys::ErrorText(failed.value())
                                                                          : failed.message());
    if (error && error->kind == RunError::Kind::Exited) {
        error->detail = text;
        return error;
    }
    return RunError::failed(text);
}

// Hands a pipe's read end to the loop; the owner lets go of it only once the
// stream has it.
template <class Stream, class Owner>
Result<> adoptPipe(Stream& stream, Owner& owner) {
    boost::system::error_code ec;
    stream.assign(owner.get(), ec);
    if (ec) return Error{"read: " + ec.message()};
    owner.release();
    return {};
}

// The host's child, from the follower's side. Each host has one type with
// these members, by these names:
//
//   Stream                         the loop's stream over a pipe's read end
//   HostChild(StartedProcess::Host&) takes the child, and the read ends of
//                                  its pipes, from its creation
//   Result<> watch(executor)       prepares the wait for the child's end
//   Result<> openPipes(out, err)   hands the read ends to the two streams
//   awaitable<void> ended()        returns once the child has ended, the
//                                  wait is cancelled, or waiting fails
//   bool hasEnded(), error()       which of those, and how the child ended
//   void kill()                    ends the child (with the kill-tree
//                                  setting, all it started first); once
//   void killTree()                at the deadline, ended or not: what the
//                                  script left running ends too; nothing
//                                  without the kill-tree setting
//   awaitable<void> takeAvailable(stream, capture)
//                                  what the pipe holds now, and no more
//   void release()                 the run is done: the child is let go of,
//                                  and what it left in the background is
//                                  left alone unless killTree ended it
//
// A child that is destroyed without its release (a run abandoned mid-wait,
// its frame destroyed with the event loop, or one that could not be
// followed) is ended and released by its destructor: no child outlives its
// run.
// How long the end of a child killed at the deadline is waited for before
// the run answers without it: a kill the host refused (a setuid program run
// directly by the shell, a process Windows will not terminate) or a child
// stuck in the kernel must not hold the reply past its deadline.
inline constexpr std::chrono::milliseconds kEndGrace{200};

// A child that outlived its deadline's kill, followed after its run has
// answered: reaped (and released) once it ends, with what the run held until
// then. Owns every descriptor of the run that is still open. Destroyed with
// the loop before that, the child's destructor ends and releases it.
template <class HostChild>
boost::asio::awaitable<void> followToItsEnd(std::unique_ptr<HostChild> child, RunHold held) {
    co_await child->ended();
    child->release();
    held.reset();
}

template <class HostChild>
boost::asio::awaitable<Outcome> followChild(StartedProcess process, Deadline deadline,
                                            std::optional<std::size_t> maxOutput, RunHold held) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    Outcome outcome;

    // On the heap: a child that outlives its run's answer is handed on whole.
    auto child = std::make_unique<HostChild>(process.host());
    if (const Result<> watching = child->watch(executor); !watching) {
        outcome.error = RunError::failed(watching.error().text);
        co_return outcome;
    }
    typename HostChild::Stream outPipe(executor);
    typename HostChild::Stream errPipe(executor);
    if (const Result<> opened = child->openPipes(outPipe, errPipe); !opened) {
        child->kill();
        co_await child->ended();
        outcome.error = RunError::failed(opened.error().text);
        co_return outcome;
    }

    asio::steady_timer timer(executor, deadline.at);
    boost::system::error_code outFailed;
    boost::system::error_code errFailed;
    {
        Capture out(outcome.out, outcome.outDropped, maxOutput);
        Capture err(outcome.err, outcome.errDropped, maxOutput);
        auto finished = drain(outPipe, out, outFailed) && drain(errPipe, err, errFailed) && child->ended();
        auto deadlinePassed = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto first = co_await (std::move(finished) || std::move(deadlinePassed));
        outcome.deadlineEnded = first.index() == 1;

        if (outcome.deadlineEnded) child->killTree();
        if (!child->hasEnded()) {
            child->kill();
            if (outcome.deadlineEnded) {
                // The answer is due now: the end is waited for only briefly.
                asio::steady_timer grace(executor, kEndGrace);
                auto ended = child->ended();
                auto graceOver = grace.async_wait(asio::as_tuple(asio::use_awaitable));
                co_await (std::move(ended) || std::move(graceOver));
            } else {
                co_await child->ended();
            }
        }
        // At the deadline the pipes are not waited on for their end, which a
        // process the script left behind may hold off for ever.
        if (outcome.deadlineEnded) {
            co_await child->takeAvailable(outPipe, out);
            co_await child->takeAvailable(errPipe, err);
        }
    }
    if (outcome.deadlineEnded && !child->hasEnded()) {
        // The run is a timeout whatever the child does next; it is followed
        // to its end beside the loop's other work, still killed with the
        // agent, and what the run holds goes with it.
        asio::co_spawn(executor, followToItsEnd(std::move(child), std::move(held)), asio::detached);
    } else {
        outcome.error = child->hasEnded() ? child->error() : RunError::failed("wait: the child's end was lost");
        outcome.error = withReadFailures(std::move(outcome.error), outFailed, errFailed);
        child->release();
    }
    // Cut where the output limit fell, before the runner trims: the limit
    // counts the bytes the script wrote, and trimming sees only whole
    // sequences.
    cutToWholeSequence(outcome.out, outcome.outDropped);
    cutToWholeSequence(outcome.err, outcome.errDropped);
    co_return outcome;
}

}  // namespace qelva::runner
