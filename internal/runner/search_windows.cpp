// The search on Windows: PATHEXT and PATH, as the host's own shell searches,
// and a program found through a relative entry taken only when it is the
// host's own file (locateProgram, on the set-up pool).

#include <windows.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/runner/process_windows.h"
#include "internal/runner/win32_rules.h"
#include "internal/text/utf16.h"

namespace qelva::runner {

using windows::Handle;
using windows::units;
using windows::variable;
using windows::wide;

namespace {

// Whether a file exists at the path and is not a directory.
bool isFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct FileIdentity {
    // Which record the identity comes from; the two do not compare.
    bool full = false;
    ULONGLONG volume = 0;
    std::array<BYTE, 16> id{};
    bool operator==(const FileIdentity&) const = default;
};

// Errors that say the file system has no 128-bit identity to give.
bool unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The volume and identity of the path itself; a link is not followed.
std::optional<FileIdentity> identify(const std::wstring& path) {
    Handle file(::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    FileIdentity identity;
    // The 64-bit volume serial and 128-bit file id: the older 64-bit index
    // is not unique on ReFS, and two files taken for one would let a program
    // found through the current directory pass as the host's own.
    FILE_ID_INFO full;
    if (::GetFileInformationByHandleEx(file.get(), FileIdInfo, &full, sizeof full)) {
        identity.full = true;
        identity.volume = full.VolumeSerialNumber;
        std::copy(std::begin(full.FileId.Identifier), std::end(full.FileId.Identifier), identity.id.begin());
    } else {
        if (!unsupported(::GetLastError())) return std::nullopt;
        // A file system without that record: its 64-bit index is unique.
        BY_HANDLE_FILE_INFORMATION info;
        if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
        identity.volume = info.dwVolumeSerialNumber;
        const ULONGLONG index = (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        for (std::size_t i = 0; i < 8; ++i) identity.id[i] = static_cast<BYTE>(index >> (8 * i));
    }
    // Some file systems (network shares among them) answer all zeros or all
    // ones for a file they cannot identify: every such file would be "the
    // same file".
    const auto end = identity.id.begin() + (identity.full ? 16 : 8);
    const auto filled = [&](BYTE value) {
        return std::all_of(identity.id.begin(), end, [value](BYTE b) { return b == value; });
    };
    if (filled(0x00) || filled(0xFF)) return std::nullopt;
    return identity;
}

struct Candidate {
    std::wstring path;
    bool absolute = false;
};

}  // namespace

Located locateProgram(std::string_view name) {
    const std::string quoted = "exec: \"" + std::string(name) + "\": ";
    // Read as UTF-16 and kept so: a directory or file name may hold an
    // unpaired surrogate, which a round trip through UTF-8 would replace.
    const std::vector<std::u16string> extensions = win32::ExtensionList(units(variable(L"PATHEXT").value_or(L"")));

    // The current directory comes first unless the host asks otherwise by
    // the mere presence of this variable.
    std::vector<std::u16string> dirs;
    if (!variable(L"NoDefaultCurrentDirectoryInExePath")) dirs.push_back(u".");
    for (std::u16string& dir : win32::SplitSearchPath(units(variable(L"PATH").value_or(L"")))) {
        dirs.push_back(std::move(dir));
    }

    const std::u16string bare = text::ToUtf16(name);
    // The first file found, and when that came through a relative entry
    // (the current directory included), the one after it.
    std::vector<Candidate> found;
    for (const std::u16string& dir : dirs) {
        const bool absolute = dir != u"." && win32::IsAbsolutePath(dir);
        for (const std::u16string& extension : extensions) {
            std::wstring path = wide(win32::CandidatePath(dir, bare + extension));
            if (!isFile(path)) continue;
            found.push_back(Candidate{std::move(path), absolute});
            if (found.front().absolute || found.size() == 2) break;
        }
        if (!found.empty() && (found.front().absolute || found.size() == 2)) break;
    }

    Located located;
    if (found.empty()) {
        located.error = RunError::failed(quoted + "executable file not found in %PATH%");
        return located;
    }
    if (found.front().absolute) {
        located.path = std::move(found.front().path);
        return located;
    }
    // A program found through the current directory or a relative entry is
    // whatever the directory the agent runs in holds, not the host's shell;
    // it is taken only when the next file found is that same file reached
    // through an absolute entry.
    if (found.size() == 2 && found.back().absolute) {
        const auto first = identify(found.front().path);
        const auto second = identify(found.back().path);
        if (first && second && *first == *second) {
            located.path = std::move(found.back().path);
            return located;
        }
    }
    located.error = RunError::failed(quoted + "cannot run executable found relative to current directory");
    return located;
}

}  // namespace qelva::runner
