// Arbitrary bytes as everything a client sends on one connection, through the
// server's request loop and the router. Must never crash, hang or leak.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstdint>
#include <string>

#include "internal/http/connection.h"
#include "internal/http/router.h"

namespace {

namespace asio = boost::asio;
using namespace qelva::http;
using Socket = asio::local::stream_protocol::socket;

asio::awaitable<void> echo(ResponseWriter& writer, Request& request) {
    std::string body;
    for (;;) {
        const Exchange::BodyPiece piece = co_await request.ReadBody();
        if (piece.error || piece.end) break;
        body.append(piece.data);
        if (body.size() > 8192) break;  // leave the rest for the server to settle
    }
    co_await writer.Write(body);
}

asio::awaitable<void> large(ResponseWriter& writer, Request&) {
    writer.SetHeader("Content-Type", "text/plain");
    co_await writer.Write(std::string(3000, 'l'));
    co_await writer.Write(std::string(10, 'm'));
}

const Handler& handler() {
    static Router* router = [] {
        auto* r = new Router;
        r->Handle("GET /health", large);
        r->Handle("POST /run", echo);
        return r;
    }();
    static const Handler routed = router->AsHandler();
    return routed;
}

std::string describe(const boost::system::error_code& ec) { return ec.message(); }

asio::awaitable<void> send(Socket& socket, std::string input) {
    co_await asio::async_write(socket, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> receive(Socket& socket) {
    char scratch[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context ioc;
    Socket server(ioc), client(ioc);
    asio::local::connect_pair(server, client);
    asio::co_spawn(ioc, serveConnection(std::move(server), handler(), ServerOptions{std::chrono::milliseconds(0)}, &describe),
                   asio::detached);
    asio::co_spawn(ioc, send(client, std::string(reinterpret_cast<const char*>(data), size)), asio::detached);
    asio::co_spawn(ioc, receive(client), asio::detached);
    ioc.run();
    return 0;
}
