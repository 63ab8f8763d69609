#include <windows.h>

#include <algorithm>

#include "internal/sys/standard_error.h"

namespace qelva::sys {

void WriteStandardError(std::string_view bytes) {
    // Straight to the handle, past the C runtime: its text mode would turn
    // each line feed into a carriage return and a line feed.
    const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
    }
}

}  // namespace qelva::sys
