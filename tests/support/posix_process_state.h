#pragma once

// What tests of POSIX runs need to set up a child's environment and to see
// whether a process they know by pid is still there.

#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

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

}  // namespace qelva::testing
