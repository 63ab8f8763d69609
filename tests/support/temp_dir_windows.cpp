#include "tests/support/temp_dir.h"

#include <windows.h>

#include <random>

#include "tests/support/windows_host.h"

namespace qelva::testing {

std::filesystem::path makeTempDir(const std::string& prefix) {
    std::random_device device;
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                (prefix + "-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(dir);
    return dir;
}

// Not std::filesystem::remove_all: see removeTree.
void removeTempDir(const std::filesystem::path& dir) { test::removeTree(dir); }

}  // namespace qelva::testing
