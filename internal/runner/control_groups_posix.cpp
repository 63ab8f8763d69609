// The runs' control groups (see control_groups_posix.h).

#include "internal/runner/control_groups_posix.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <utility>

#include "internal/sys/error_text.h"

namespace qelva::runner::cgroups {

namespace asio = boost::asio;
using sys::UniqueFd;

namespace {

// Where the runs' groups are made: the agent's own group, which from
// Prepare on holds only the agent's leaf and the runs. Empty: no groups.
std::string runsIn;
std::atomic<unsigned long long> nextRun{0};

std::mutex enrolledLock;
std::unordered_set<Group*> enrolled;

// The agent's group in the cgroup v2 hierarchy: its "0::" line.
std::string ownGroup() {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    }
    return {};
}

// The cgroup v2 mount (on a hybrid host the `unified` one): its root within
// the hierarchy and where it is mounted.
bool hierarchyMount(std::string& root, std::string& point) {
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device;
        fields >> id >> parent >> device >> root >> point;
        return !point.empty();
    }
    return false;
}

// The group's folder for a path of the hierarchy, where the mount shows it.
std::string folderOf(const std::string& group, const std::string& root, const std::string& point) {
    std::string rest = group;
    if (root != "/") {
        if (rest.rfind(root, 0) != 0) return {};
        rest.erase(0, root.size());
    }
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    return point + rest;
}

bool writeText(int fd, std::string_view text) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    return n == static_cast<ssize_t>(text.size());
}

std::string fallback(const std::string& why) { return "kill tree: process groups (" + why + ")"; }

bool isEmpty(int dir) {
    UniqueFd events(::openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC));
    if (events.get() < 0) return true;
    char text[256];
    const ssize_t n = ::read(events.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    return std::string_view(text, static_cast<std::size_t>(n)).find("populated 0") != std::string_view::npos;
}

void killGroup(int dir) {
    UniqueFd kill(::openat(dir, "cgroup.kill", O_WRONLY | O_CLOEXEC));
    if (kill.get() >= 0) writeText(kill.get(), "1");
}

// Blocks, boundedly: only where the group is being given up (the agent's
// end, an owner destroyed mid-run), just after its kill.
void removeOnceEmpty(int dir, const std::string& path) {
    for (int i = 0; i < 400 && !isEmpty(dir); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::rmdir(path.c_str());
}

asio::awaitable<void> followUntilEmpty(std::unique_ptr<Group> group) {
    const auto executor = co_await asio::this_coro::executor;
    // cgroup.events is modified whenever "populated" changes.
    UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch.get() >= 0) {
        const std::string events = group->path() + "/cgroup.events";
        if (::inotify_add_watch(watch.get(), events.c_str(), IN_MODIFY) < 0) watch.reset();
    }
    if (watch.get() < 0) {
        // Without a watch it is looked at now and then.
        asio::steady_timer timer(executor);
        while (!group->remove()) {
            timer.expires_after(std::chrono::seconds(1));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return;
    }
    asio::posix::stream_descriptor notes(executor);
    boost::system::error_code ec;
    notes.assign(watch.get(), ec);
    if (ec) co_return;  // The group's owner, destroyed here, ends and removes it.
    watch.release();
    // Looked at after the watch is set, so that no change is missed.
    while (!group->remove()) {
        std::tie(ec) = co_await notes.async_wait(asio::posix::stream_descriptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        alignas(inotify_event) char drained[4096];
        while (::read(notes.native_handle(), drained, sizeof drained) > 0) {
        }
    }
}

}  // namespace

std::string Prepare() {
    const std::string group = ownGroup();
    if (group.empty()) return fallback("no cgroup v2 hierarchy");
    std::string root, point;
    if (!hierarchyMount(root, point)) return fallback("no cgroup v2 mount");
    const std::string base = folderOf(group, root, point);
    if (base.empty()) return fallback("the agent's control group " + group + " is not under the mount " + point);
    // A group with processes of its own cannot divide its controllers among
    // children, so the agent leaves its group to a leaf and the runs.
    const std::string leaf = base + "/agent";
    const bool made = ::mkdir(leaf.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) {
        return fallback("cannot create a control group in " + base + ": " + sys::ErrorText(errno));
    }
    auto undo = [&] {
        if (made) ::rmdir(leaf.c_str());
    };
    if (::access((leaf + "/cgroup.kill").c_str(), F_OK) != 0) {
        undo();
        return fallback("no cgroup.kill in " + base + ": Linux 5.14 or later is needed");
    }
    UniqueFd procs(::open((leaf + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (procs.get() < 0 || !writeText(procs.get(), std::to_string(::getpid()))) {
        const int err = errno;
        undo();
        return fallback("cannot move the agent into " + leaf + ": " + sys::ErrorText(err));
    }
    runsIn = base;
    return "kill tree: control groups in " + base + " (the agent in " + leaf + ", each run in run-<n> beside it)";
}

bool Available() { return !runsIn.empty(); }

Group::Group(std::string path, UniqueFd dir, UniqueFd procs)
    : path_(std::move(path)), dir_(std::move(dir)), procs_(std::move(procs)) {
    std::lock_guard lock(enrolledLock);
    enrolled.insert(this);
}

Result<std::unique_ptr<Group>> Group::Create() {
    if (runsIn.empty()) return Error{"no control groups"};
    for (int tries = 0; tries < 1000; ++tries) {
        // Another agent in the same group may have taken a name.
        std::string path = runsIn + "/run-" + std::to_string(nextRun.fetch_add(1, std::memory_order_relaxed));
        if (::mkdir(path.c_str(), 0755) != 0) {
            if (errno == EEXIST) continue;
            return Error{"mkdir " + path + ": " + sys::ErrorText(errno), errno};
        }
        UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueFd procs(dir.get() < 0 ? -1 : ::openat(dir.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
        if (procs.get() < 0) {
            const int err = errno;
            ::rmdir(path.c_str());
            return Error{"open " + path + "/cgroup.procs: " + sys::ErrorText(err), err};
        }
        return std::unique_ptr<Group>(new Group(std::move(path), std::move(dir), std::move(procs)));
    }
    return Error{"no free run group name in " + runsIn};
}

Group::~Group() {
    if (removed_) return;
    killGroup(dir_.get());
    removeOnceEmpty(dir_.get(), path_);
    std::lock_guard lock(enrolledLock);
    enrolled.erase(this);
}

void Group::kill() const { killGroup(dir_.get()); }

bool Group::empty() const { return isEmpty(dir_.get()); }

bool Group::remove() {
    if (removed_) return true;
    if (!empty() || ::rmdir(path_.c_str()) != 0) return false;
    removed_ = true;
    std::lock_guard lock(enrolledLock);
    enrolled.erase(this);
    return true;
}

void RemoveWhenEmpty(std::unique_ptr<Group> group, const asio::any_io_executor& executor) {
    if (!group || group->remove()) return;
    asio::co_spawn(executor, followUntilEmpty(std::move(group)), asio::detached);
}

void KillAllAndRemove() {
    std::lock_guard lock(enrolledLock);
    for (Group* group : enrolled) killGroup(group->dir_.get());
    for (Group* group : enrolled) removeOnceEmpty(group->dir_.get(), group->path_);
}

}  // namespace qelva::runner::cgroups
