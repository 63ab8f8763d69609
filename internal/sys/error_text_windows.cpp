#include <windows.h>

#include "internal/sys/error_text.h"
#include "internal/sys/wide.h"

namespace qelva::sys {

namespace {

bool systemText(DWORD code, WORD language, std::wstring& text) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || buffer == nullptr) return false;
    text.assign(buffer, n);
    ::LocalFree(buffer);
    return true;
}

}  // namespace

std::string ErrorText(int code) {
    const auto value = static_cast<DWORD>(code);
    std::wstring text;
    // US English where the host has it, so that texts read the same on every
    // host of a fleet; else the host's own default.
    if (!systemText(value, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text) && !systemText(value, 0, text)) {
        return "winapi error #" + std::to_string(value);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    return Narrow(text);
}

}  // namespace qelva::sys
