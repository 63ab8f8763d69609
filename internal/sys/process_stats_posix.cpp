#include "internal/sys/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace qelva::sys {

namespace {

std::string readAll(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Seconds since the epoch at which the host booted: the start time in
// /proc/self/stat counts from the boot.
std::optional<double> bootTime() {
    std::istringstream lines(readAll("/proc/stat"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    }
    return std::nullopt;
}

std::uint64_t countOpen() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 0;
    std::uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The directory's own descriptor, open only while it was counted.
    return count > 0 ? count - 1 : 0;
}

}  // namespace

Result<ProcessStats> ReadProcessStats() {
    const std::string stat = readAll("/proc/self/stat");
    // The command's name may hold spaces and parentheses: the fields start
    // after its last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return Error{"/proc/self/stat: unreadable"};
    std::istringstream fields(stat.substr(close + 2));
    // Fields from the third (state) on, numbered as proc(5) numbers them.
    std::string field[23];
    for (std::string& f : field) fields >> f;
    if (!fields) return Error{"/proc/self/stat: too few fields"};
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    ProcessStats stats;
    stats.cpuSeconds = (std::strtod(field[14 - 3].c_str(), nullptr) + std::strtod(field[15 - 3].c_str(), nullptr)) / ticks;
    stats.threads = std::strtoull(field[20 - 3].c_str(), nullptr, 10);
    stats.virtualBytes = std::strtoull(field[23 - 3].c_str(), nullptr, 10);
    stats.residentBytes =
        static_cast<std::uint64_t>(std::strtod(field[24 - 3].c_str(), nullptr) * pageSize);
    if (const std::optional<double> boot = bootTime()) {
        stats.startTimeSeconds = *boot + std::strtod(field[22 - 3].c_str(), nullptr) / ticks;
    }
    stats.openDescriptors = countOpen();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        stats.maxDescriptors = static_cast<std::uint64_t>(limit.rlim_cur);
    }
    return stats;
}

}  // namespace qelva::sys
