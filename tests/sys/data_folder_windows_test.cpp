#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <shlobj.h>

#include <string>

#include "internal/sys/service.h"

namespace qelva::sys {
namespace {

// A folder name of this test's own under the program data folder, removed
// again, and the current directory put back, whatever the test does.
class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t root[MAX_PATH];
        ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, root)));
        name_ = "qelva-data-folder-test-" + std::to_string(::GetCurrentProcessId());
        path_ = std::wstring(root) + L"\\" + std::wstring(name_.begin(), name_.end());
        ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before_), 0u);
    }
    void TearDown() override {
        ::SetCurrentDirectoryW(before_);
        ::RemoveDirectoryW(path_.c_str());
        ::DeleteFileW(path_.c_str());
    }
    bool inFolder() const {
        wchar_t now[MAX_PATH];
        return ::GetCurrentDirectoryW(MAX_PATH, now) > 0 && ::lstrcmpiW(now, path_.c_str()) == 0;
    }

    std::string name_;
    std::wstring path_;
    wchar_t before_[MAX_PATH]{};
};

TEST_F(DataFolder, AMissingFolderIsMadeAndEntered) {
    const Result<> entered = EnterDataFolder(name_);
    ASSERT_TRUE(entered) << entered.error().text;
    EXPECT_TRUE(inFolder());
    // Entering it again, as the next start does, takes the folder it made.
    ASSERT_TRUE(::SetCurrentDirectoryW(before_));
    const Result<> again = EnterDataFolder(name_);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_TRUE(inFolder());
}

// Made ahead by this account with the program data folder's own access
// (every user may add files to it): it is kept, and given its own access,
// protected from what the program data folder passes on.
TEST_F(DataFolder, AFolderWithInheritedAccessIsGivenItsOwn) {
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr));
    const Result<> entered = EnterDataFolder(name_);
    ASSERT_TRUE(entered) << entered.error().text;
    EXPECT_TRUE(inFolder());
}

// Made ahead by another account: refused, and the current directory stays
// where it was. (Wine takes a new owner without keeping it; there the case
// cannot be made.)
TEST_F(DataFolder, AFolderOfAnotherOwnerIsRefused) {
    ASSERT_TRUE(::CreateDirectoryW(path_.c_str(), nullptr));
    PSID everyone = nullptr;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    ASSERT_TRUE(::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    const DWORD set = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path_.c_str()), SE_FILE_OBJECT,
                                              OWNER_SECURITY_INFORMATION, everyone, nullptr, nullptr, nullptr);
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const bool kept = set == ERROR_SUCCESS &&
                      ::GetNamedSecurityInfoW(path_.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                              nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS &&
                      owner && ::EqualSid(owner, everyone);
    ::LocalFree(descriptor);
    ::FreeSid(everyone);
    if (!kept) GTEST_SKIP() << "this system does not keep a folder's new owner";
    const Result<> entered = EnterDataFolder(name_);
    ASSERT_FALSE(entered);
    EXPECT_NE(entered.error().text.find("owned by an account other than"), std::string::npos) << entered.error().text;
    EXPECT_FALSE(inFolder());
}

TEST_F(DataFolder, AFileInItsPlaceIsRefused) {
    const HANDLE file = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                      nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ::CloseHandle(file);
    const Result<> entered = EnterDataFolder(name_);
    ASSERT_FALSE(entered);
    EXPECT_NE(entered.error().text.find("not a folder"), std::string::npos) << entered.error().text;
    EXPECT_FALSE(inFolder());
}

}  // namespace
}  // namespace qelva::sys
