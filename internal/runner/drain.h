#pragma once

// Copying a child's output pipe into its buffer, the same on every host: the
// stream type (a POSIX descriptor, a Windows handle) is the only difference.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <string>

namespace qelva::runner {

// The first read of a stream asks for this much; the buffer then doubles.
inline constexpr std::size_t kFirstRead = 4096;
// What one read may take at most: a pipe holds 64 KiB by default, and a larger
// window only costs zero-filling.
inline constexpr std::size_t kMaxRead = 64 * 1024;

// Room at the end of the buffer for the next read, made part of its size;
// growing geometrically keeps each stream in one allocation that is rarely
// moved.
inline std::size_t makeRoom(std::string& buffer) {
    const std::size_t used = buffer.size();
    if (buffer.capacity() - used < kFirstRead) buffer.reserve(std::max(buffer.capacity() * 2, used + kFirstRead));
    const std::size_t window = std::min(buffer.capacity() - used, kMaxRead);
    buffer.resize(used + window);
    return window;
}

// Copies the pipe into the buffer until end of file (an error on Windows,
// where a pipe reports it as a broken pipe), a read error, or the run's wait
// being cancelled at the deadline.
template <class Stream>
boost::asio::awaitable<void> drain(Stream& pipe, std::string& buffer) {
    namespace asio = boost::asio;
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    for (;;) {
        const std::size_t used = buffer.size();
        const std::size_t window = makeRoom(buffer);
        auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer.data() + used, window),
                                                     asio::as_tuple(asio::use_awaitable));
        buffer.resize(used + n);
        if (ec || state.cancelled() != asio::cancellation_type::none) co_return;
    }
}

}  // namespace qelva::runner
