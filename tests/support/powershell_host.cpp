#include "tests/support/powershell_host.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qelva::testing {
namespace {

bool executable(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> findPwsh() {
    const char* path = std::getenv("PATH");
    std::string entries = path ? path : "";
    for (std::size_t from = 0; from <= entries.size();) {
        std::size_t to = entries.find(':', from);
        if (to == std::string::npos) to = entries.size();
        const std::string entry = entries.substr(from, to - from);
        // Relative entries are left out, as the agent refuses what they find.
        if (!entry.empty() && entry[0] == '/' && executable(std::filesystem::path(entry) / "pwsh")) {
            return (std::filesystem::path(entry) / "pwsh").string();
        }
        from = to + 1;
    }
    const char* home = std::getenv("DOTNET_CLI_HOME");
    if (home == nullptr || *home == '\0') home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        const std::filesystem::path tool = std::filesystem::path(home) / ".dotnet" / "tools" / "pwsh";
        if (executable(tool)) return tool.string();
    }
    return std::nullopt;
}

std::optional<std::string> powershellMissing() {
    if (findPwsh()) return std::nullopt;
    return "PowerShell (pwsh) is not installed: neither on PATH nor among the .NET global tools; "
           "scripts/setup --powershell installs it";
}

bool powershellRequired() {
    const char* required = std::getenv("QELVA_REQUIRE_POWERSHELL");
    return required != nullptr && *required != '\0';
}

PowerShellLink::PowerShellLink(const std::string& pwsh) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qelva-powershell-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    directory_ = pattern;
    ok_ = ::symlink(pwsh.c_str(), (directory_ + "/powershell").c_str()) == 0;
}

PowerShellLink::~PowerShellLink() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

std::string PowerShellLink::searchPath() const {
    const char* path = std::getenv("PATH");
    return directory_ + (path && *path ? std::string(":") + path : std::string());
}

}  // namespace qelva::testing
