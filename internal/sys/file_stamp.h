#pragma once

// A file read together with what tells one version of it from the next:
// which file it is (device and file number, volume and file id), its size and
// its modification time. The stamp comes from the handle the bytes were read
// through, so the two always belong together.

#include <cstdint>
#include <string>

#include "internal/error/error.h"

namespace qelva::sys {

struct FileStamp {
    std::uint64_t volume = 0;
    // POSIX: the inode number in `idLow`; Windows: the 128-bit file id.
    std::uint64_t idLow = 0;
    std::uint64_t idHigh = 0;
    std::uint64_t size = 0;
    // In the host's own units; compared, never shown.
    std::int64_t modified = 0;
    std::int64_t modifiedFraction = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct StampedFile {
    FileStamp stamp;
    std::string bytes;
};

// The stamp of the file at `path` (links followed), without reading it. The
// error's text is the host's reason.
Result<FileStamp> StampFile(const std::string& path);

// The whole file and its stamp. The error's text is the host's reason.
Result<StampedFile> ReadStampedFile(const std::string& path);

}  // namespace qelva::sys
