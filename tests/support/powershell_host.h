#pragma once

// Real PowerShell 7 (pwsh) for the tests and the load tool, reached the way
// the agent reaches a shell: as a program named `powershell` on its PATH.
// Linux packages and the .NET global tool install it as `pwsh`, so a link of
// that name to it is made in a directory of the caller's own.

#include <optional>
#include <string>

namespace qelva::testing {

// The pwsh to use: the first on PATH, else the one the .NET SDK's global
// tools hold (their directory is often not on PATH); nothing when neither is
// there.
std::optional<std::string> findPwsh();

// Why the PowerShell cases cannot run here, or nothing when they can.
std::optional<std::string> powershellMissing();

// Whether a missing PowerShell fails instead of skipping: set where its
// cases must run (CI sets QELVA_REQUIRE_POWERSHELL).
bool powershellRequired();

// A fresh directory holding `powershell`, a symbolic link to pwsh; removed
// with everything in it when this ends.
class PowerShellLink {
public:
    explicit PowerShellLink(const std::string& pwsh);
    PowerShellLink(const PowerShellLink&) = delete;
    PowerShellLink& operator=(const PowerShellLink&) = delete;
    ~PowerShellLink();

    bool ok() const { return ok_; }
    const std::string& directory() const { return directory_; }
    // `PATH` with the directory first: what the agent is started with.
    std::string searchPath() const;

private:
    std::string directory_;
    bool ok_ = false;
};

}  // namespace qelva::testing
