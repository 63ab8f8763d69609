#include "internal/sys/file_stamp.h"

#include <windows.h>

#include "internal/sys/error_text.h"
#include "internal/sys/unique_handle_windows.h"
#include "internal/sys/wide.h"

namespace qelva::sys {

namespace {

using Handle = UniqueHandle;

Error lastError() { return Error{ErrorText(static_cast<int>(::GetLastError()))}; }

// Shared for writing and deleting too: an operator's editor may replace the
// file while the agent reads it.
HANDLE openForReading(const std::string& path, DWORD access) {
    return ::CreateFileW(Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

Result<FileStamp> stampOf(HANDLE handle) {
    FILE_ID_INFO id{};
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) ||
        !::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard)) {
        return lastError();
    }
    if (standard.Directory) return Error{ErrorText(ERROR_ACCESS_DENIED)};
    FileStamp stamp;
    stamp.volume = id.VolumeSerialNumber;
    std::uint64_t low = 0, high = 0;
    static_assert(sizeof id.FileId.Identifier == 16);
    for (int i = 0; i < 8; ++i) low |= std::uint64_t(id.FileId.Identifier[i]) << (8 * i);
    for (int i = 0; i < 8; ++i) high |= std::uint64_t(id.FileId.Identifier[8 + i]) << (8 * i);
    stamp.idLow = low;
    stamp.idHigh = high;
    stamp.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    stamp.modified = basic.LastWriteTime.QuadPart;
    stamp.modifiedFraction = basic.ChangeTime.QuadPart;
    return stamp;
}

}  // namespace

Result<FileStamp> StampFile(const std::string& path) {
    const Handle handle(openForReading(path, FILE_READ_ATTRIBUTES));
    if (!handle) return lastError();
    return stampOf(handle.get());
}

Result<StampedFile> ReadStampedFile(const std::string& path) {
    const Handle handle(openForReading(path, GENERIC_READ));
    if (!handle) return lastError();
    Result<FileStamp> stamp = stampOf(handle.get());
    if (!stamp) return std::move(stamp).error();
    StampedFile file;
    file.stamp = *stamp;
    char chunk[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(handle.get(), chunk, sizeof chunk, &n, nullptr)) return lastError();
        if (n == 0) break;
        file.bytes.append(chunk, n);
    }
    return file;
}

}  // namespace qelva::sys
