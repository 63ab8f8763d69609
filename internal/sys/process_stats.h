#pragma once

// What the host can tell of the agent's own process: read when scraped,
// never kept.

#include <cstdint>
#include <optional>

#include "internal/error/error.h"

namespace qelva::sys {

struct ProcessStats {
    // Since the Unix epoch.
    double startTimeSeconds = 0;
    // User and system time together.
    double cpuSeconds = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    // Descriptors (handles on Windows) open now, and the most the process may
    // hold: none where the host sets no such bound.
    std::uint64_t openDescriptors = 0;
    std::optional<std::uint64_t> maxDescriptors;
    std::uint64_t threads = 0;
};

Result<ProcessStats> ReadProcessStats();

}  // namespace qelva::sys
