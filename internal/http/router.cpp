#include "internal/http/router.h"

#include <algorithm>

#include "internal/http/path.h"

namespace qelva::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> plainError(ResponseWriter& writer, int status, std::string_view body) {
    writer.SetHeader("Content-Type", "text/plain; charset=utf-8");
    writer.SetHeader("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(status);
    // A reply that cannot be delivered ends its connection once the server
    // finishes it; the handler has nothing more to do about it.
    (void)co_await writer.Write(body);
}

// A backslash goes out escaped: browsers read "/\host/" in a Location as
// "//host/", another host, though the path it came from is a local one.
std::string escapeBackslashes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char c : path) {
        if (c == '\\') out += "%5C";
        else out.push_back(c);
    }
    return out;
}

asio::awaitable<void> redirect(ResponseWriter& writer, const Request& request, const std::string& location) {
    writer.SetHeader("Location", location);
    const bool get = request.Method() == "GET";
    if (get || request.Method() == "HEAD") writer.SetHeader("Content-Type", "text/html; charset=utf-8");
    writer.WriteHeader(301);
    if (get) (void)co_await writer.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
    const std::size_t space = pattern.find(' ');
    std::vector<std::string> segments = decodeSegments(pattern.substr(space + 1)).value_or(std::vector<std::string>{});
    routes_.push_back(Route{std::string(pattern.substr(0, space)), std::move(segments), std::move(handler)});
}

asio::awaitable<void> Router::Serve(ResponseWriter& writer, Request& request) const {
    const std::string& method = request.Method();
    if (request.Target() == "*") {
        if (method != "OPTIONS") {
            writer.CloseAfterReply();
            writer.WriteHeader(400);
        }
        co_return;
    }

    if (method != "CONNECT") {
        const std::string clean = cleanPath(request.Path());
        if (clean != request.Path()) {
            std::string location = escapeBackslashes(clean);
            if (!request.Query().empty()) {
                location += '?';
                location += request.Query();
            }
            co_await redirect(writer, request, location);
            co_return;
        }
    }

    const std::vector<std::string> segments = decodeSegments(request.Path()).value_or(std::vector<std::string>{});
    const Route* exact = nullptr;
    const Route* get = nullptr;
    std::vector<std::string> allowed;
    for (const Route& route : routes_) {
        if (route.segments != segments) continue;
        if (route.method == method) exact = &route;
        if (route.method == "GET") {
            get = &route;
            allowed.emplace_back("HEAD");
        }
        allowed.push_back(route.method);
    }
    if (!exact && method == "HEAD") exact = get;
    if (exact) {
        co_await exact->handler(writer, request);
        co_return;
    }
    if (allowed.empty()) {
        co_await plainError(writer, 404, "404 page not found\n");
        co_return;
    }
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const std::string& name : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += name;
    }
    writer.SetHeader("Allow", allow);
    co_await plainError(writer, 405, "Method Not Allowed\n");
}

Handler Router::AsHandler() const {
    return [this](ResponseWriter& writer, Request& request) { return Serve(writer, request); };
}

}  // namespace qelva::http
