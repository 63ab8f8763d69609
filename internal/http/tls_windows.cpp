// TLS on Windows goes through the system's SChannel. Until it is built, a
// TLS setting is refused at start-up rather than served in clear.

#include "internal/http/tls.h"

namespace qelva::http::tls {

class Credentials {};

std::variant<std::shared_ptr<const Credentials>, Error> loadCredentials(const Settings&) {
    return Error{"TLS: this build of the agent for Windows cannot serve TLS; unset QELVA_AGENT_TLS_CERT, "
                 "QELVA_AGENT_TLS_KEY, QELVA_AGENT_TLS_CLIENT_CA and QELVA_AGENT_TLS_THUMBPRINT"};
}

boost::asio::awaitable<void> serveSecure(std::shared_ptr<const Credentials>, boost::asio::ip::tcp::socket socket,
                                         const Handler&, ServerOptions,
                                         std::string (*)(const boost::system::error_code&), SourceLog&) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
}

}  // namespace qelva::http::tls
