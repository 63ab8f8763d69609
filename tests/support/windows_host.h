#pragma once

// What the Windows tests ask of their own process: where their program lies,
// and its environment in the host's own wide form (Windows builds only).

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qelva::test {

// The directory of the running test program, where the programs it starts
// are found, on Windows and under Wine alike.
inline std::filesystem::path selfDir() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::filesystem::path(std::wstring(path, n)).parent_path();
}

// Empty and unset told apart.
inline std::optional<std::wstring> getVariable(const wchar_t* name) {
    ::SetLastError(ERROR_SUCCESS);
    wchar_t value[32767];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 32767);
    if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring(value, n);
}

// Unsets the variable when there is no value.
inline void setVariable(const wchar_t* name, const std::optional<std::wstring>& value) {
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

}  // namespace qelva::test
