// Stands in for bash.exe and powershell.exe in the Windows runner tests: it
// takes the script (its third argument) as a list of steps separated by ";".
//   args          each argument received, one per line
//   out TEXT      TEXT and a line feed on standard output
//   err TEXT      the same on standard error
//   stdin         "stdin:" and the number of bytes standard input held
//   env NAME      the variable's value
//   sleep MS      wait
//   touch PATH    create the file
//   holder MS     start a copy of itself that sleeps, holding stdout/stderr
//   exit N        end with the 32-bit exit code N

#include <windows.h>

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

void startHolder(const std::wstring& ms) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"holder -c \"sleep " + ms + L"\"";
    STARTUPINFOW info{};
    info.cb = sizeof info;
    PROCESS_INFORMATION process{};
    // Inherits the standard handles, as a background process of a script does.
    if (::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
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
            char buffer[4096];
            DWORD n = 0;
            unsigned long total = 0;
            while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
            writeTo(STD_OUTPUT_HANDLE, L"stdin:" + std::to_wstring(total));
        } else if (verb == L"env") {
            wchar_t value[32767];
            const DWORD n = ::GetEnvironmentVariableW(rest.c_str(), value, 32767);
            writeTo(STD_OUTPUT_HANDLE, std::wstring(value, n));
        } else if (verb == L"sleep") {
            ::Sleep(static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10)));
        } else if (verb == L"touch") {
            ::CloseHandle(::CreateFileW(rest.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        } else if (verb == L"holder") {
            startHolder(rest);
        } else if (verb == L"exit") {
            ::ExitProcess(static_cast<UINT>(std::wcstoul(rest.c_str(), nullptr, 10)));
        }
    }
    return 0;
}
