// Stands in for bash.exe and powershell.exe in the Windows runner tests: it
// takes the script (its third argument) as a list of steps separated by ";".
//   args          each argument received, one per line
//   out TEXT      TEXT and a line feed on standard output
//   err TEXT      the same on standard error
//   stdin         "stdin:", what standard input is (null, console, char, disk,
//                 pipe, unknown, or none when there is no handle), ":" and the
//                 number of bytes it held
//   env NAME      the variable's value
//   names         the names of its environment block, in the block's order
//   errormode     its error mode, in decimal
//   console       "console:", the number of processes attached to its
//                 console (0: it has none), ":", its window (none, hidden or
//                 shown), ":" and the console's title
//   sleep MS      wait
//   touch PATH    create the file
//   waitfile PATH wait until the file exists (60 s at most)
//   flood N       N bytes on standard output, stopping at the first failure
//   holder MS     start a copy of itself that sleeps, holding stdout/stderr
//   spawn MS      start a copy of itself that sleeps holding none of the
//                 agent's handles, and print its process id
//   spawnholder MS the same, holding stdout/stderr as holder does
//   spawnmarker MS PATH start a copy of itself, holding none of the agent's
//                 handles, that sleeps MS and then creates the file
//   detached MS PATH  the same, with no console either, as a daemon would
//   crash         write through a null pointer
//   exit N        end with the 32-bit exit code N
//   cwd           its current directory
//   ctrlc         send Ctrl+C to every process on its console
//   version PATH  "version:", the file and product versions of PATH's
//                 version resource (a.b.c.d each), then its ProductVersion,
//                 ProductName and FileDescription texts, ":" between each

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void writeTo(DWORD which, const std::wstring& wide) {
    std::string bytes(static_cast<std::size_t>(
                          ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                                nullptr, nullptr)),
                      '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, nullptr);
    bytes.push_back('\n');
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring trim(const std::wstring& s) {
    const auto from = s.find_first_not_of(L" \t\r\n");
    if (from == std::wstring::npos) return L"";
    return s.substr(from, s.find_last_not_of(L" \t\r\n") - from + 1);
}

// What NtQueryVolumeInformationFile tells of a device (FileFsDeviceInformation).
struct DeviceInformation {
    ULONG type;
    ULONG characteristics;
};
constexpr ULONG kNullDevice = 0x15;  // FILE_DEVICE_NULL

std::wstring describeInput(HANDLE input) {
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return L"none";
    switch (::GetFileType(input)) {
        case FILE_TYPE_CHAR: {
            DWORD mode = 0;
            if (::GetConsoleMode(input, &mode)) return L"console";
            IO_STATUS_BLOCK status{};
            DeviceInformation device{};
            if (::NtQueryVolumeInformationFile(input, &status, &device, sizeof device, FileFsDeviceInformation) >= 0 &&
                device.type == kNullDevice) {
                return L"null";
            }
            return L"char";
        }
        case FILE_TYPE_DISK:
            return L"disk";
        case FILE_TYPE_PIPE:
            return L"pipe";
        default:
            return L"unknown";
    }
}

void listNames() {
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return;
    for (const wchar_t* p = block; *p != L'\0';) {
        const std::wstring entry(p);
        // A leading "=" belongs to the name ("=C:=C:\dir").
        writeTo(STD_OUTPUT_HANDLE, entry.substr(0, entry.find(L'=', 1)));
        p += entry.size() + 1;
    }
    ::FreeEnvironmentStringsW(block);
}

// The process id of the copy started, or 0.
DWORD startHolder(const std::wstring& ms, bool holding = true, const std::wstring& marker = L"",
                  DWORD flags = 0) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"holder -c \"sleep " + ms + (marker.empty() ? L"" : L"; touch " + marker) + L"\"";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    if (!holding) {
        // No standard handles at all: nothing of the run's is held.
        info.dwFlags = STARTF_USESTDHANDLES;
    }
    PROCESS_INFORMATION process{};
    // Holding, it inherits the standard handles, as a background process of
    // a script does.
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, holding ? TRUE : FALSE, flags, nullptr, nullptr, &info,
                          &process)) {
        return 0;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return process.dwProcessId;
}

std::wstring versionText(const std::wstring& name, const std::vector<char>& data) {
    void* value = nullptr;
    UINT size = 0;
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    if (!::VerQueryValueW(data.data(), query.c_str(), &value, &size) || size == 0) return L"";
    return std::wstring(static_cast<const wchar_t*>(value), size - 1);
}

std::wstring describeVersion(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return L"version:none";
    std::vector<char> data(size);
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return L"version:none";
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
        return L"version:none";
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    const auto four = [](DWORD high, DWORD low) {
        return std::to_wstring(HIWORD(high)) + L"." + std::to_wstring(LOWORD(high)) + L"." +
               std::to_wstring(HIWORD(low)) + L"." + std::to_wstring(LOWORD(low));
    };
    return L"version:" + four(fixed->dwFileVersionMS, fixed->dwFileVersionLS) + L":" +
           four(fixed->dwProductVersionMS, fixed->dwProductVersionLS) + L":" +
           versionText(L"ProductVersion", data) + L":" + versionText(L"ProductName", data) + L":" +
           versionText(L"FileDescription", data);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 3) return 100;
    const std::wstring script = argv[2];

    std::size_t from = 0;
    while (from <= script.size()) {
        std::size_t to = script.find(L';', from);
        if (to == std::wstring::npos) to = script.size();
        const std::wstring step = trim(script.substr(from, to - from));
        from = to + 1;
        const std::size_t space = step.find(L' ');
        const std::wstring verb = step.substr(0, space);
        const std::wstring rest = space == std::wstring::npos ? L"" : step.substr(space + 1);
        if (verb == L"args") {
            for (int i = 0; i < argc; ++i) writeTo(STD_OUTPUT_HANDLE, argv[i]);
        } else if (verb == L"out") {
            writeTo(STD_OUTPUT_HANDLE, rest);
        } else if (verb == L"err") {
            writeTo(STD_ERROR_HANDLE, rest);
        } else if (verb == L"stdin") {
            const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
            const std::wstring kind = describeInput(input);
            char buffer[4096];
            DWORD n = 0;
            unsigned long total = 0;
            while (kind != L"none" && ::ReadFile(input, buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
            writeTo(STD_OUTPUT_HANDLE, L"stdin:" + kind + L":" + std::to_wstring(total));
        } else if (verb == L"env") {
            wchar_t value[32767];
            const DWORD n = ::GetEnvironmentVariableW(rest.c_str(), value, 32767);
            writeTo(STD_OUTPUT_HANDLE, std::wstring(value, n));
        } else if (verb == L"names") {
            listNames();
        } else if (verb == L"errormode") {
            writeTo(STD_OUTPUT_HANDLE, std::to_wstring(::GetErrorMode()));
        } else if (verb == L"console") {
            DWORD attached[64];
            const DWORD count = ::GetConsoleProcessList(attached, 64);
            wchar_t title[1024] = L"";
            ::GetConsoleTitleW(title, 1024);
            const HWND window = ::GetConsoleWindow();
            const std::wstring shown = window == nullptr ? L"none" : ::IsWindowVisible(window) ? L"shown" : L"hidden";
            writeTo(STD_OUTPUT_HANDLE, L"console:" + std::to_wstring(count) + L":" + shown + L":" + title);
        } else if (verb == L"waitfile") {
            for (int i = 0; i < 1200 && ::GetFileAttributesW(rest.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(50);
        } else if (verb == L"flood") {
            const std::string chunk(4096, 'x');
            unsigned long long left = std::wcstoull(rest.c_str(), nullptr, 10);
            DWORD written = 0;
            while (left > 0 && ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), chunk.data(),
                                           static_cast<DWORD>(std::min<unsigned long long>(left, chunk.size())),
                                           &written, nullptr)) {
                left -= written;
            }
        } else if (verb == L"crash") {
            // Read from a volatile, so that the compiler cannot see the null
            // and put a trap of its own in place of the access violation.
            int* volatile target = nullptr;
            *target = 1;
        } else if (verb == L"sleep") {
            ::Sleep(static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10)));
        } else if (verb == L"touch") {
            ::CloseHandle(::CreateFileW(rest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        } else if (verb == L"holder") {
            startHolder(rest);
        } else if (verb == L"spawn" || verb == L"spawnholder") {
            writeTo(STD_OUTPUT_HANDLE, std::to_wstring(startHolder(rest, verb == L"spawnholder")));
        } else if (verb == L"spawnmarker") {
            const std::size_t gap = rest.find(L' ');
            startHolder(rest.substr(0, gap), false, gap == std::wstring::npos ? L"" : rest.substr(gap + 1));
        } else if (verb == L"detached") {
            // Off the console too, so that only the end of its job can end it.
            const std::size_t gap = rest.find(L' ');
            startHolder(rest.substr(0, gap), false, gap == std::wstring::npos ? L"" : rest.substr(gap + 1),
                        DETACHED_PROCESS);
        } else if (verb == L"cwd") {
            wchar_t dir[MAX_PATH + 1];
            const DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, dir);
            writeTo(STD_OUTPUT_HANDLE, std::wstring(dir, n <= MAX_PATH ? n : 0));
        } else if (verb == L"ctrlc") {
            ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        } else if (verb == L"version") {
            writeTo(STD_OUTPUT_HANDLE, describeVersion(rest));
        } else if (verb == L"exit") {
            ::ExitProcess(static_cast<UINT>(std::wcstoul(rest.c_str(), nullptr, 10)));
        }
    }
    return 0;
}
