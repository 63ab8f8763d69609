#include <unistd.h>

#include <cerrno>

#include "internal/sys/standard_error.h"

namespace qelva::sys {

void WriteStandardError(std::string_view bytes) {
    // A short write (a full pipe, a signal) continues rather than dropping
    // the rest.
    const char* p = bytes.data();
    std::size_t left = bytes.size();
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

}  // namespace qelva::sys
