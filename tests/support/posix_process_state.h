#pragma once

// What tests of POSIX runs need to set up a child's environment and to see
// what a process they know by pid still holds: whether it runs, its open
// descriptors and its children.

#include <dirent.h>
#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace qelva::testing {

// Sets (or, given nothing, removes) one variable of this process's
// environment, which children and agents started meanwhile inherit, and puts
// back what was there at the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Whether `pid` names a process that has not ended: a zombie has ended.
inline bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// How many descriptors a process has open. Counting this process's own
// includes the one the count reads through, the same in every reading.
inline std::size_t openDescriptorCount(pid_t pid) {
    std::size_t n = 0;
    if (DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}

// How many descriptors the process holds for good: the fewest of several
// readings. Sanitizer runtimes open short-lived ones of their own (UBSan's
// vptr check probes memory through a pipe), and a stray connection may come
// and go; both only ever add to one reading, while a leak is in every one.
inline std::size_t lastingDescriptorCount(pid_t pid) {
    std::size_t fewest = openDescriptorCount(pid);
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fewest = std::min(fewest, openDescriptorCount(pid));
    }
    return fewest;
}

// The process's children, zombies included.
inline std::size_t childCount(pid_t pid) {
    std::size_t n = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream children(tasks + "/" + entry->d_name + "/children");
            std::string child;
            while (children >> child) ++n;
        }
        ::closedir(dir);
    }
    return n;
}

}  // namespace qelva::testing
