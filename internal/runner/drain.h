#pragma once

// Copying a child's output pipe into its buffer, the same on every host: the
// stream type (a POSIX descriptor, a Windows handle) is the only difference.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/runner/runner.h"
#include "internal/sys/error_text.h"

namespace qelva::runner {

// The first read of a stream asks for this much; the buffer then doubles.
inline constexpr std::size_t kFirstRead = 4096;
// What one read may take at most: a pipe holds 64 KiB by default.
inline constexpr std::size_t kMaxRead = 64 * 1024;

// Room for the next read past the `used` bytes the buffer holds, returned as
// its length. The buffer's size runs ahead of `used` (the caller cuts it back
// when it is done), so each byte is zero-filled once, when the room reaches
// it, not again before every read: a child writing many small pieces would
// otherwise pay for clearing a whole window each time. Growing geometrically
// keeps each stream in one allocation that is rarely moved, and only room
// about to be read into is touched, so the host lends pages for output, not
// for capacity.
inline std::size_t makeRoom(std::string& buffer, std::size_t used) {
    if (buffer.capacity() - used < kFirstRead) buffer.reserve(std::max(buffer.capacity() * 2, used + kFirstRead));
    if (buffer.size() < used + kFirstRead) buffer.resize(std::min(buffer.capacity(), used + kMaxRead));
    return std::min(buffer.size() - used, kMaxRead);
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
boost::asio::awaitable<void> drain(Stream& pipe, std::string& buffer, boost::system::error_code& failure) {
    namespace asio = boost::asio;
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    std::size_t used = buffer.size();
    for (;;) {
        const std::size_t window = makeRoom(buffer, used);
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data() + used, window),
                                                     asio::as_tuple(asio::use_awaitable));
        used += n;
        if (state.cancelled() != asio::cancellation_type::none) break;
        if (!ec) continue;
        if (!isEndOfFile(ec)) {
            failure = ec;
            boost::system::error_code ignored;
            pipe.close(ignored);
        }
        break;
    }
    buffer.resize(used);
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

}  // namespace qelva::runner
