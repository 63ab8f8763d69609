#pragma once

// Whether a Windows test runs under Wine, which some rules of Windows itself
// cannot be shown on (Windows builds only).

#include <windows.h>

namespace qelva::test {

// Wine's ntdll exports its version; Windows' does not.
inline bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace qelva::test
