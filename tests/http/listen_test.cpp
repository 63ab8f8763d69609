// The listening socket on this host, through the same calls the server makes:
// one socket for both address families, nothing a child process could
// inherit, and the failure text when the port is taken.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <string>

#include "internal/http/net.h"

namespace qelva::http::net {
namespace {

namespace asio = boost::asio;

TEST(Listen, OneSocketTakesBothFamiliesAndNothingIsInheritable) {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    ASSERT_TRUE(listenAll(acceptor, 0, ":0"));
    EXPECT_FALSE(isInheritable(acceptor.native_handle()));
    const std::uint16_t port = acceptor.local_endpoint().port();

    for (const char* host : {"127.0.0.1", "::1"}) {
        tcp::socket client(ioc);
        boost::system::error_code ec;
        client.connect(tcp::endpoint(asio::ip::make_address(host), port), ec);
        ASSERT_FALSE(ec) << host << ": " << ec.message();
        boost::system::error_code error = asio::error::would_block;
        bool open = false;
        bool inheritable = true;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                auto [e, socket] = co_await accept(acceptor, tcp::socket::executor_type(ioc.get_executor()));
                error = e;
                open = socket.is_open();
                inheritable = open && isInheritable(socket.native_handle());
            },
            asio::detached);
        ioc.restart();
        ioc.run();
        ASSERT_FALSE(error) << host << ": " << error.message();
        EXPECT_TRUE(open);
        EXPECT_FALSE(inheritable) << host;
    }
}

TEST(Listen, TakenPortNamesTheBindStep) {
    asio::io_context ioc;
    tcp::acceptor first(ioc);
    ASSERT_TRUE(listenAll(first, 0, ":0"));
    const std::string port = std::to_string(first.local_endpoint().port());

    tcp::acceptor second(ioc);
    const Result<> listened = listenAll(second, first.local_endpoint().port(), ":" + port);
    ASSERT_FALSE(listened);
    // The system's own message follows; its words differ between hosts.
    const std::string prefix = "listen tcp :" + port + ": bind: ";
    EXPECT_EQ(listened.error().text.substr(0, prefix.size()), prefix);
    EXPECT_GT(listened.error().text.size(), prefix.size());
}

}  // namespace
}  // namespace qelva::http::net
