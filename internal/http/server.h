#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/allow_list.h"
#include "internal/http/handshake_gate.h"
#include "internal/http/message.h"
#include "internal/http/source_log.h"
#include "internal/error/error.h"

namespace qelva::http {

namespace tls {
class Credentials;
}

using Handler = std::function<boost::asio::awaitable<void>(ResponseWriter&, Request&)>;

struct ServerOptions {
    // How long a connection that ends on an error reply stays open to drain
    // what the client is still sending, so that the client reads the reply
    // instead of a reset.
    std::chrono::milliseconds linger{500};
    // How long the connection may move no byte while it waits on the client
    // (for a request, the rest of one, or the client to take a reply) before
    // it is closed without a reply. Zero: for ever. A handler at work (a run)
    // is not waiting on the client.
    std::chrono::milliseconds idleTimeout{0};
};

// Who may call the server and how, each part off unless set: with none, the
// server listens on every interface, takes every connection and speaks plain
// HTTP.
struct Access {
    // Listen on this address only; `text` as the operator wrote it.
    struct Host {
        boost::asio::ip::address address;
        std::string text;
    };
    std::optional<Host> host;
    // Connections from other sources are closed as they are accepted.
    std::optional<AllowList> allow;
    // HTTPS only.
    std::shared_ptr<const tls::Credentials> tls;
    // With TLS: how long a handshake may take, from accept to its end.
    std::chrono::seconds handshakeTimeout{10};
};

// An HTTP/1.x server: one listening socket, each connection served by its own
// coroutine, requests on a connection one after another. No time limits but
// the idle timeout that the options may set.
//
// Each serving thread runs an event loop of its own, and a connection lives
// on one loop from accept to close, with every run it starts: a request, its
// run's waits and its reply never hand off between threads, so no loop wakes
// another for work that is not its own, and a loop takes no lock against
// others. Connections are dealt to the loops in turn.
class Server {
public:
    explicit Server(Handler handler, ServerOptions options = {}, Access access = {});
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Listens at the port of ":" + port text, on every interface or on the
    // access's host. The error's text is the complete "listen tcp ..." message.
    Result<> Listen(std::string_view address);
    // The port actually listened on (differs from the requested one for 0).
    std::uint16_t Port() const;
    // Serves on `threads` threads (0: one per core) until Stop() or an accept
    // failure that is not temporary, which is returned. A serving thread that
    // cannot be started is returned too, once those started have ended.
    Result<> Serve(unsigned threads = 0);
    // Ends Serve(); connections still open are dropped.
    void Stop();

private:
    boost::asio::awaitable<void> acceptLoop();
    // Whether the connection's source is allowed; a refusal is logged.
    bool admitted(const boost::asio::ip::tcp::socket& socket);
    // A place for the connection's handshake, or none (logged) past a cap.
    std::optional<HandshakeGate::Ticket> handshakePlace(const boost::asio::ip::tcp::socket& socket);
    // The loop that takes the next connection.
    boost::asio::io_context& nextLoop();

    // The accepting loop, which serves connections too. Each loop is run by
    // exactly one thread, which the hint tells Asio.
    boost::asio::io_context ioc_{1};
    boost::asio::ip::tcp::acceptor acceptor_;
    Handler handler_;
    ServerOptions options_;
    Access access_;
    SourceLog refused_{"refused connections"};  // sources not allowed, handshakes past a cap
    SourceLog handshakeFailures_{"failed TLS handshakes"};
    std::shared_ptr<HandshakeGate> handshakes_ = std::make_shared<HandshakeGate>();
    Result<> accepting_;  // an accept failure that ended serving
    // The other threads' loops; declared after what their connections use,
    // so that they go first.
    std::mutex loopsMutex_;
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    bool stopped_ = false;
    std::size_t next_ = 0;
};

// A duration as the accept-retry log line writes it: "5ms", "1s", "1.5s".
std::string formatDuration(std::chrono::nanoseconds duration);

// Listens at `address` and serves until serving fails; returns that failure.
// `listening`, when given, is called once the socket listens, before the
// first connection is taken.
Result<> ListenAndServe(std::string_view address, Handler handler, const std::function<void()>& listening = {});
Result<> ListenAndServe(std::string_view address, Handler handler, Access access,
                        const std::function<void()>& listening);
Result<> ListenAndServe(std::string_view address, Handler handler, Access access, ServerOptions options,
                        const std::function<void()>& listening);

}  // namespace qelva::http
