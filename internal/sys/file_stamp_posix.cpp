#include "internal/sys/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include "internal/sys/error_text.h"
#include "internal/sys/unique_fd.h"

namespace qelva::sys {

namespace {

FileStamp stampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.volume = static_cast<std::uint64_t>(st.st_dev);
    stamp.idLow = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    stamp.modifiedFraction = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    return stamp;
}

Error reason(int code) { return Error{ErrorText(code)}; }

}  // namespace

Result<FileStamp> StampFile(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return reason(errno);
    return stampOf(st);
}

Result<StampedFile> ReadStampedFile(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return reason(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return reason(errno);
    if (S_ISDIR(st.st_mode)) return reason(EISDIR);
    StampedFile file;
    file.stamp = stampOf(st);
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return reason(errno);
        }
        file.bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return file;
}

}  // namespace qelva::sys
