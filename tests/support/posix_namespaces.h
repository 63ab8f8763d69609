#pragma once

// Linux namespaces of a test's own, for what the shared host cannot give it:
// a port no other program can hold (a network of its own) and process
// numbers that come round again when the test says (a PID namespace of its
// own). Entering them takes root; where the host does not allow it, a test
// skips saying why, except in CI, which runs as root and must run it.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qelva::testing {

// Whether a test that cannot run here fails instead of skipping.
inline bool mustRun() {
    const char* ci = ::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// From construction to the end of the scope, the processes the calling
// thread starts run in new namespaces of the kinds in `kinds` (CLONE_NEWNET,
// CLONE_NEWPID), and so do the sockets it opens for a new network. A new
// network has its loopback interface up. The thread itself stays in its PID
// namespace (the first process it starts is the new one's init, whose end
// ends everything else in it), and goes back to its own namespaces at the
// end of the scope.
class ScopedNamespaces {
public:
    explicit ScopedNamespaces(int kinds) {
        if ((kinds & CLONE_NEWNET) != 0) net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if ((kinds & CLONE_NEWPID) != 0) pid_ = ::open("/proc/thread-self/ns/pid_for_children", O_RDONLY | O_CLOEXEC);
        if (((kinds & CLONE_NEWNET) != 0 && net_ < 0) || ((kinds & CLONE_NEWPID) != 0 && pid_ < 0)) {
            reason_ = std::string("this thread's namespaces cannot be opened: ") + std::strerror(errno);
            return;
        }
        if (::unshare(kinds) != 0) {
            reason_ = std::string("unshare: ") + std::strerror(errno) + " (new namespaces need root)";
            return;
        }
        entered_ = true;
        if ((kinds & CLONE_NEWNET) != 0 && !loopbackUp()) {
            reason_ = std::string("the new network's loopback interface cannot be brought up: ") + std::strerror(errno);
        }
    }
    ScopedNamespaces(const ScopedNamespaces&) = delete;
    ScopedNamespaces& operator=(const ScopedNamespaces&) = delete;
    ~ScopedNamespaces() {
        if (entered_ && net_ >= 0) ::setns(net_, CLONE_NEWNET);
        if (entered_ && pid_ >= 0) ::setns(pid_, CLONE_NEWPID);
        if (net_ >= 0) ::close(net_);
        if (pid_ >= 0) ::close(pid_);
    }

    // Entered, and usable: a new network's loopback is up.
    bool ready() const { return entered_ && reason_.empty(); }
    // Why not, when not.
    const std::string& reason() const { return reason_; }

private:
    static bool loopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        const int error = errno;
        ::close(fd);
        errno = error;
        return up;
    }

    int net_ = -1;
    int pid_ = -1;
    bool entered_ = false;
    std::string reason_;
};

}  // namespace qelva::testing
