#include "internal/http/message.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <utility>

namespace qelva::http {

namespace asio = boost::asio;

namespace {

// g++ 12 miscompiles a braced list built inside a co_await expression, so
// piece lists are named locals before they are awaited.
constexpr std::string_view kLastChunk = "0\r\n\r\n";
constexpr std::string_view kCrlf = "\r\n";

std::string hex(std::size_t n) {
    char digits[2 * sizeof n];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
    (void)ec;
    return std::string(digits, end);
}

}  // namespace

Request::Request(RequestHead head, http::Target target, Exchange& exchange, std::string_view peer,
                 const ClientIdentity* client)
    : head_(std::move(head)), exchange_(exchange), peer_(peer), client_(client) {
    // Offsets, not views: moving the target string may move its bytes.
    const auto offset = [&](std::string_view part) {
        return part.empty() ? std::size_t{0} : static_cast<std::size_t>(part.data() - target.whole.data());
    };
    pathFrom_ = offset(target.path);
    pathSize_ = target.path.size();
    queryFrom_ = offset(target.query);
    querySize_ = target.query.size();
}

void ResponseWriter::SetHeader(std::string name, std::string value) {
    if (!committed_) fields_[std::move(name)] = std::move(value);
}

void ResponseWriter::WriteHeader(int status) {
    if (status_ == 0) status_ = status;
}

asio::awaitable<Result<>> ResponseWriter::Write(std::string_view data) {
    WriteHeader(200);
    if (!delivered_) co_return delivered_;
    if (shape_.head) {
        headBytes_ += data.size();
        if (!committed_ && headBytes_ > kBufferedReply) co_return co_await commit(false, {});
        co_return Result<>{};
    }
    if (!committed_) {
        if (pending_.size() + data.size() <= kBufferedReply) {
            pending_.append(data);
            co_return Result<>{};
        }
        co_return co_await commit(false, data);
    }
    co_return co_await sendBody(data);
}

asio::awaitable<Result<>> ResponseWriter::finish() {
    WriteHeader(200);
    if (!delivered_) co_return delivered_;
    if (!committed_) co_return co_await commit(true, {});
    if (chunked_) {
        std::vector<std::string_view> last{kLastChunk};
        delivered_ = co_await exchange_.send(std::move(last));
    }
    co_return delivered_;
}

asio::awaitable<Result<>> ResponseWriter::commit(bool complete, std::string_view extra) {
    committed_ = true;
    // A HEAD reply has no body to delimit, so its length never forces a close.
    const bool lengthKnown = complete || shape_.head;
    const ReplyPlan plan = co_await exchange_.beginReply(lengthKnown, close_);
    close_ = plan.after == After::Close;

    std::string head;
    head.reserve(256);
    head += shape_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status_);
    head += ' ';
    head += reasonPhrase(status_);
    head += "\r\n";
    for (const auto& [name, value] : fields_) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    switch (plan.field) {
        case ConnectionField::Close:
            head += "Connection: close\r\n";
            break;
        case ConnectionField::KeepAlive:
            head += "Connection: keep-alive\r\n";
            break;
        case ConnectionField::None:
            break;
    }

    head += "Date: ";
    head += httpDate();
    head += "\r\n";

    std::string chunkSize;
    if (complete) {
        const std::size_t length = shape_.head ? headBytes_ : pending_.size();
        // A HEAD handler that wrote nothing gives no length to announce.
        if (!(shape_.head && length == 0)) {
            head += "Content-Length: ";
            head += std::to_string(length);
            head += "\r\n";
        }
    } else if (!shape_.head && shape_.version == 11) {
        head += "Transfer-Encoding: chunked\r\n";
        chunked_ = true;
        chunkSize = hex(pending_.size() + extra.size()) + "\r\n";
    }
    head += "\r\n";

    std::vector<std::string_view> pieces{head};
    if (!shape_.head) {
        if (chunked_) pieces.push_back(chunkSize);
        pieces.push_back(pending_);
        pieces.push_back(extra);
        if (chunked_) pieces.push_back(kCrlf);
    }
    delivered_ = co_await exchange_.send(std::move(pieces));
    pending_.clear();
    co_return delivered_;
}

asio::awaitable<Result<>> ResponseWriter::sendBody(std::string_view data) {
    if (data.empty()) co_return Result<>{};
    const std::string size = chunked_ ? hex(data.size()) + "\r\n" : std::string();
    std::vector<std::string_view> pieces;
    if (chunked_) {
        pieces = {size, data, kCrlf};
    } else {
        pieces = {data};
    }
    delivered_ = co_await exchange_.send(std::move(pieces));
    co_return delivered_;
}

std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Request Entity Too Large";
        case 417: return "Expectation Failed";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::string httpDate() {
    static constexpr std::array<const char*, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The calendar of the C++ library: the same on every host, and free of
    // the C library's shared broken-down time.
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[weekday(day).c_encoding()],
                  static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                  static_cast<int>(date.year()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

}  // namespace qelva::http
