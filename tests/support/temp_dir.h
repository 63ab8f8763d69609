#pragma once

// A fresh directory of a test's own under the host's temporary one, removed
// with everything in it when the owner goes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qelva::testing {

// The host's halves: the directory made, named `prefix` and something
// unique (an empty path when it could not be made), and removed.
std::filesystem::path makeTempDir(const std::string& prefix);
void removeTempDir(const std::filesystem::path& dir);

class TempDir {
public:
    // `prefix` starts the directory's name, which says whose it is when one
    // is left behind.
    explicit TempDir(const std::string& prefix = "qelva-test") : path_(makeTempDir(prefix)) {
        EXPECT_FALSE(path_.empty());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { removeTempDir(path_); }

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace qelva::testing
