#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/message.h"
#include "internal/http/server.h"

namespace qelva::http {

// Selects a handler by exact method and exact path. Paths are cleaned first
// (a request for an unclean path is redirected to its clean form), compared
// segment by segment after percent-decoding, with regard to case. HEAD is
// served by the GET route of the same path.
class Router {
public:
    // `pattern` is "METHOD /path", e.g. "GET /health". Fill the table before
    // serving starts; it is only read afterwards.
    void Handle(std::string_view pattern, Handler handler);

    boost::asio::awaitable<void> Serve(ResponseWriter& writer, Request& request) const;

    // A handler that routes through this router, which must outlive it.
    Handler AsHandler() const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
};

}  // namespace qelva::http
