#include "internal/log/log.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "internal/sys/calendar.h"
#include "internal/sys/standard_error.h"

namespace qelva::log {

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
