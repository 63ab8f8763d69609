#include "internal/sys/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/sys/env.h"
#include "internal/sys/error_text.h"
#include "internal/sys/unique_fd.h"

namespace qelva::sys {

Result<> NotifyReady() {
    const std::string name = Getenv("NOTIFY_SOCKET");
    if (name.empty()) return {};
    const auto failed = [&name](std::string_view what) {
        return Error{"notify " + name + ": " + std::string(what)};
    };

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name has no terminating NUL and its length counts exactly;
    // a path is terminated, so it must leave room for that.
    if (name[0] != '@' && name[0] != '/') return failed("not an absolute path or an abstract name");
    if (name.size() >= sizeof address.sun_path) return failed("name too long");
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }

    const UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return failed("socket: " + ErrorText(errno));
    static constexpr std::string_view kReady = "READY=1";
    ssize_t sent;
    do {
        sent = ::sendto(socket.get(), kReady.data(), kReady.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&address), length);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return failed("sendto: " + ErrorText(errno));
    return {};
}

}  // namespace qelva::sys
