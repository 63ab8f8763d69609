#include "internal/log/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "internal/sys/calendar.h"
#include "internal/sys/standard_error.h"
#include "internal/text/utf8.h"

namespace qelva::log {

namespace {

// Code points that make terminals or log viewers break a line or reorder
// what they show.
bool actsOnDisplay(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string Quote(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    while (!value.empty()) {
        const auto byte = static_cast<unsigned char>(value.front());
        if (byte >= 0x20 && byte < 0x7F) {
            if (byte == '"' || byte == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            value.remove_prefix(1);
            continue;
        }
        if (byte == '\n' || byte == '\r' || byte == '\t') {
            out.push_back('\\');
            out.push_back(byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't');
            value.remove_prefix(1);
            continue;
        }
        const text::Utf8Char c = byte < 0x80 ? text::Utf8Char{} : text::DecodeUtf8(value);
        if (c.Status != text::Utf8Status::Valid) {
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0xF]);
            value.remove_prefix(1);
            continue;
        }
        const auto length = static_cast<std::size_t>(c.Length);
        if (actsOnDisplay(c.CodePoint)) {
            char escaped[16];
            const int n = std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(c.CodePoint));
            out.append(escaped, static_cast<std::size_t>(n));
        } else {
            out.append(value.substr(0, length));
        }
        value.remove_prefix(length);
    }
    out.push_back('"');
    return out;
}

std::string formatLine(const std::tm& when, std::string_view message) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                                when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                                when.tm_min, when.tm_sec);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
    line.append(stamp, static_cast<std::size_t>(n));
    line.append(message);
    if (message.empty() || message.back() != '\n') line.push_back('\n');
    return line;
}

namespace {
std::mutex lock;
std::function<void(Kind, std::string_view)> sink;
}  // namespace

void SetSink(std::function<void(Kind kind, std::string_view message)> to) {
    std::lock_guard guard(lock);
    sink = std::move(to);
}

void Printf(std::string_view message, Kind kind) {
    const std::string line = formatLine(sys::LocalTime(std::time(nullptr)), message);

    // One write per line, unbuffered, under the lock: a line is never split
    // between two writers.
    std::lock_guard guard(lock);
    if (sink) {
        sink(kind, message);
    } else {
        sys::WriteStandardError(line);
    }
}

}  // namespace qelva::log
