#include <windows.h>

#include "internal/sys/env.h"
#include "internal/sys/wide.h"

namespace qelva::sys {

std::optional<std::string> LookupEnv(std::string_view name) {
    const std::wstring wideName = Wide(name);
    std::wstring value(128, L'\0');
    for (;;) {
        // An empty value and an unset name both answer 0; only the error
        // tells them apart.
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // Too small: n is the size needed, its terminating NUL included.
        if (n >= value.size()) {
            value.resize(n);
            continue;
        }
        value.resize(n);
        return Narrow(value);
    }
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(std::string()); }

}  // namespace qelva::sys
