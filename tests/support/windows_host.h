#pragma once

// What the Windows tests ask of their own process: where their program lies,
// its environment in the host's own wide form, and how its temporary
// directories go away (Windows builds only).

#include <windows.h>

#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// Removes a directory and everything in it. Not std::filesystem::remove_all:
// under Wine, mingw's crashes (freeing what it did not allocate) when a file
// cannot be removed, as a program that a child has just ended on still is
// for a moment; each removal is retried for a while instead.
inline void removeTree(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path& entry : entries) {
        if (fs::is_directory(fs::symlink_status(entry, ec))) removeTree(entry);
    }
    for (const fs::path& entry : entries) {
        for (int attempt = 0; attempt < 100 && fs::exists(fs::symlink_status(entry, ec)); ++attempt) {
            if (fs::remove(entry, ec)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    fs::remove(dir, ec);
}

}  // namespace qelva::test
