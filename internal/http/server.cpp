#include "internal/http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/http/connection.h"
#include "internal/http/listen_address.h"
#include "internal/http/net.h"
#include "internal/http/tls/tls.h"
#include "internal/log/log.h"

namespace qelva::http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string describeSystemError(const boost::system::error_code& ec) { return net::systemMessage(ec); }

// What an exception says of itself; never throws.
std::string exceptionText(std::exception_ptr failure) noexcept {
    try {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown failure";
        }
    } catch (...) {
        return std::string();
    }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
    const std::int64_t ns = duration.count();
    if (ns == 0) return "0s";
    struct Unit {
        std::int64_t size;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
    const std::int64_t magnitude = ns < 0 ? -ns : ns;
    const Unit* unit = &kUnits[3];
    for (const Unit& candidate : kUnits) {
        if (magnitude >= candidate.size) {
            unit = &candidate;
            break;
        }
    }
    std::string text = ns < 0 ? "-" : "";
    text += std::to_string(magnitude / unit->size);
    if (const std::int64_t fraction = magnitude % unit->size; fraction != 0) {
        std::string digits = std::to_string(fraction);
        digits.insert(0, std::to_string(unit->size).size() - 1 - digits.size(), '0');
        digits.erase(digits.find_last_not_of('0') + 1);
        text += '.';
        text += digits;
    }
    return text + unit->name;
}

Server::Server(Handler handler, ServerOptions options, Access access)
    : acceptor_(ioc_), handler_(std::move(handler)), options_(options), access_(std::move(access)) {}

Server::~Server() = default;

Result<> Server::Listen(std::string_view address) {
    const Result<std::uint16_t> port = resolveListenPort(address);
    if (!port) return port.error();
    const std::uint16_t number = *port;
    // Failures name the address as it was given: ":http", not ":80".
    if (access_.host) {
        const Access::Host& host = *access_.host;
        return net::listenOn(acceptor_, tcp::endpoint(host.address, number),
                             hostPortText(host.text, host.address.is_v6(), address));
    }
    return net::listenAll(acceptor_, number, std::string(address));
}

std::uint16_t Server::Port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

Result<> Server::Serve(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Guard> busy;
    std::vector<std::thread> pool;
    Result<> started;
    {
        const std::lock_guard lock(loopsMutex_);
        // A host out of threads or of address space for their stacks ends
        // the start here, with a line that says so, rather than in an
        // exception that nothing catches.
        try {
            if (!stopped_) {
                for (unsigned i = 1; i < threads; ++i) {
                    loops_.push_back(std::make_unique<asio::io_context>(1));
                    // What a loop opens for itself (its poller, its wake-up
                    // and timer descriptors) is opened now, not by its first
                    // connection: an agent at rest holds all it will hold,
                    // and a shortage of descriptors later fails a
                    // connection, not a loop.
                    asio::steady_timer opened(*loops_.back());
                }
            }
            busy.reserve(loops_.size());
            pool.reserve(loops_.size());
            for (const auto& loop : loops_) {
                // Kept running while it has no connection yet.
                busy.push_back(asio::make_work_guard(*loop));
                pool.emplace_back([&loop = *loop] { loop.run(); });
            }
        } catch (const std::system_error& e) {
            started = Error{std::string("http: cannot start a serving thread: ") + e.what()};
        } catch (const std::exception& e) {
            started = Error{std::string("http: cannot open the serving loops: ") + e.what()};
        }
        if (!started) {
            stopped_ = true;
            for (const auto& loop : loops_) loop->stop();
        }
    }
    if (!started) {
        // The loops that did start hold no connection yet: they end at once.
        for (std::thread& thread : pool) thread.join();
        return started;
    }
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    ioc_.run();
    {
        const std::lock_guard lock(loopsMutex_);
        stopped_ = true;
        for (const auto& loop : loops_) loop->stop();
    }
    for (std::thread& thread : pool) thread.join();
    return accepting_;
}

void Server::Stop() {
    const std::lock_guard lock(loopsMutex_);
    stopped_ = true;
    ioc_.stop();
    for (const auto& loop : loops_) loop->stop();
}

asio::io_context& Server::nextLoop() {
    // Only the accepting loop calls this, and the set of loops is fixed once
    // it runs.
    const std::size_t loops = loops_.size() + 1;
    const std::size_t chosen = next_++ % loops;
    return chosen == 0 ? ioc_ : *loops_[chosen - 1];
}

bool Server::admitted(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return false;  // gone already
    if (access_.allow->Allows(peer.address())) return true;
    // The address alone: one line per source, whatever port it comes from.
    std::string source = net::endpointText(peer);
    source.erase(source.rfind(':'));
    refused_.Note(peer.address(), "refused connection from " + source + ": not in QELVA_AGENT_ALLOW");
    return false;
}

std::optional<HandshakeGate::Ticket> Server::handshakePlace(const tcp::socket& socket) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;  // gone already
    HandshakeGate::Entry entry = HandshakeGate::Enter(handshakes_, peer.address());
    if (entry.ticket) return std::move(entry.ticket);
    std::string source = net::endpointText(peer);
    source.erase(source.rfind(':'));
    const bool bySource = entry.full == HandshakeGate::Full::Source;
    refused_.Note(peer.address(), bySource ? "handshakes-source" : "handshakes-total",
                  "refused connection from " + source + ": " +
                      (bySource ? std::to_string(HandshakeGate::kPerSource) +
                                      " TLS handshakes from this source in progress already"
                                : std::to_string(HandshakeGate::kTotal) + " TLS handshakes in progress already"));
    return std::nullopt;
}

asio::awaitable<void> Server::acceptLoop() {
    using namespace std::chrono_literals;
    std::chrono::milliseconds backoff{0};
    for (;;) {
        std::string retry;
        try {
            asio::io_context& loop = nextLoop();
            auto [ec, socket] = co_await net::accept(acceptor_, loop.get_executor());
            if (!ec) {
                backoff = std::chrono::milliseconds{0};
                if (access_.allow && !admitted(socket)) continue;  // closed here, nothing read
                net::tuneConnection(socket);
                if (access_.tls) {
                    std::optional<HandshakeGate::Ticket> place = handshakePlace(socket);
                    if (!place) continue;  // closed here, nothing read
                    asio::co_spawn(loop,
                                   tls::serveSecure(access_.tls, std::move(socket), handler_, options_,
                                                    &describeSystemError, handshakeFailures_,
                                                    tls::Handshake{access_.handshakeTimeout, std::move(*place)}),
                                   asio::detached);
                } else {
                    asio::co_spawn(loop, serveConnection(std::move(socket), handler_, options_, &describeSystemError),
                                   asio::detached);
                }
                continue;
            }
            if (net::isTransientAcceptError(ec)) continue;
            boost::system::error_code ignored;
            const std::string where = "accept tcp " + net::endpointText(acceptor_.local_endpoint(ignored)) + ": " +
                                      net::acceptCallName() + ": " + net::systemMessage(ec);
            if (!net::isTemporaryAcceptError(ec)) {
                accepting_ = Error{where};
                ioc_.stop();
                co_return;
            }
            // Out of descriptors or memory: the pending connection stays queued
            // and is taken once something is freed.
            retry = where;
        } catch (...) {
            // Memory ran out somewhere in taking a connection (a coroutine
            // frame): a loop that ended here would leave the agent
            // alive and deaf, so it is retried like any shortage.
            retry = exceptionText(std::current_exception());
        }
        backoff = backoff.count() == 0 ? 5ms : std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        try {
            log::Printf("http: Accept error: " + retry + "; retrying in " + formatDuration(backoff),
                        log::Kind::AcceptRetry);
            asio::steady_timer timer(ioc_, backoff);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        } catch (...) {
            // Not even the pause could be had; the next attempt is the retry.
        }
    }
}

Result<> ListenAndServe(std::string_view address, Handler handler, const std::function<void()>& listening) {
    return ListenAndServe(address, std::move(handler), Access{}, listening);
}

Result<> ListenAndServe(std::string_view address, Handler handler, Access access,
                        const std::function<void()>& listening) {
    return ListenAndServe(address, std::move(handler), std::move(access), ServerOptions{}, listening);
}

Result<> ListenAndServe(std::string_view address, Handler handler, Access access, ServerOptions options,
                        const std::function<void()>& listening) {
    Server server(std::move(handler), options, std::move(access));
    if (Result<> listened = server.Listen(address); !listened) return listened;
    if (listening) listening();
    return server.Serve();
}

}  // namespace qelva::http
