#include "internal/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

void Printf(std::string_view message) {
    static std::mutex lock;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string line = formatLine(local, message);

    // One write per line, unbuffered, under the lock: a line is never split
    // between two writers. A short write (a full pipe, a signal) continues
    // rather than dropping the rest of the line.
    std::lock_guard guard(lock);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace qelva::log
