#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "cmd/agent/script_list.h"
#include "internal/log/log.h"
#include "internal/sys/file_stamp.h"
#include "internal/text/sha256.h"

namespace {

using qelva::agent::ParseScriptList;

const std::string kHashOfOk = "4726de74e6ad02ddb5decee701960c06c6fd91a871f95238350941eed7dbb22a";  // "echo ok\n"

struct ListRow {
    std::string name;
    std::string text;
    // How many hashes the list holds, or the line refused.
    std::optional<std::size_t> hashes;
    int refusedLine = 0;
};

std::ostream& operator<<(std::ostream& out, const ListRow& row) { return out << row.name; }

class ScriptListText : public ::testing::TestWithParam<ListRow> {};

TEST_P(ScriptListText, IsReadAsSha256sumWritesIt) {
    const ListRow& row = GetParam();
    const auto got = ParseScriptList(row.text);
    if (row.hashes) {
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->size(), *row.hashes);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, "line " + std::to_string(row.refusedLine) +
                                        " is not 64 hexadecimal digits, two spaces (or a space and *) and a name");
    }
}

const std::string kOther = std::string(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Rows, ScriptListText,
    ::testing::Values(
        ListRow{"Empty", "", 0},
        ListRow{"TextMode", kHashOfOk + "  ok.sh\n", 1},
        ListRow{"BinaryMode", kHashOfOk + " *ok.sh\n", 1},
        ListRow{"EscapedName", "\\" + kHashOfOk + "  a\\nb.sh\n", 1},
        ListRow{"NoFinalLineFeed", kHashOfOk + "  ok.sh", 1},
        ListRow{"CommentsAndBlankLines", "# made by sha256sum\n\n  \t\n" + kHashOfOk + "  ok.sh\n", 1},
        ListRow{"CrlfListFile", kHashOfOk + "  ok.sh\r\n\r\n" + kOther + "  other.sh\r\n", 2},
        ListRow{"UpperCaseDigits", "4726DE74E6AD02DDB5DECEE701960C06C6FD91A871F95238350941EED7DBB22A  ok.sh\n", 1},
        ListRow{"DuplicatesCountOnce", kHashOfOk + "  a.sh\n" + kHashOfOk + "  b.sh\n", 1},
        ListRow{"OneSpace", kHashOfOk + " ok.sh\n", std::nullopt, 1},
        ListRow{"TabInstead", kHashOfOk + "\tok.sh\n", std::nullopt, 1},
        ListRow{"NoName", kHashOfOk + "  \n", std::nullopt, 1},
        ListRow{"ShortHash", kHashOfOk.substr(1) + "  ok.sh\n", std::nullopt, 1},
        ListRow{"NotHex", "g" + kHashOfOk.substr(1) + "  ok.sh\n", std::nullopt, 1},
        ListRow{"BsdTagForm", "SHA256 (ok.sh) = " + kHashOfOk + "\n", std::nullopt, 1},
        ListRow{"LaterLineNamed", "# first\n" + kHashOfOk + "  ok.sh\n\nnot a hash\n", std::nullopt, 4}),
    [](const ::testing::TestParamInfo<ListRow>& info) { return info.param.name; });

class TempFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        dir_ = std::filesystem::temp_directory_path(ec) /
               ("qelva-script-list-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_, ec);
        ASSERT_FALSE(ec) << ec.message();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(TempFiles, LoadedListAllowsExactlyItsScripts) {
    const std::string path = write("list", kHashOfOk + "  ok.sh\n");
    auto list = qelva::agent::ScriptList::Load("QELVA_AGENT_SCRIPTS", path);
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_TRUE((*list)->Allows(qelva::text::Sha256("echo ok\n")));
    EXPECT_FALSE((*list)->Allows(qelva::text::Sha256("echo ok\r\n")));
    EXPECT_FALSE((*list)->Allows(qelva::text::Sha256("echo ok")));
    EXPECT_EQ((*list)->Size(), 1u);
}

TEST_F(TempFiles, LoadRefusalNamesTheSettingTheFileAndTheLine) {
    const std::string path = write("list", kHashOfOk + "  ok.sh\nbad\n");
    const auto list = qelva::agent::ScriptList::Load("QELVA_AGENT_SCRIPTS", path);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text,
              "QELVA_AGENT_SCRIPTS: invalid value " + qelva::log::Quote(path) +
                  ": want a list as sha256sum writes it (line 2 is not 64 hexadecimal digits, two spaces (or a "
                  "space and *) and a name)");
}

// What tells one version of the list from the next: a rewrite in place
// (another size), and another file renamed over it (another identity, same
// size and bytes).
TEST_F(TempFiles, StampTellsVersionsApart) {
    const std::string path = write("list", "one\n");
    const auto first = qelva::sys::StampFile(path);
    ASSERT_TRUE(first) << first.error().text;
    const auto read = qelva::sys::ReadStampedFile(path);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(read->bytes, "one\n");
    EXPECT_EQ(read->stamp, *first);

    write("list", "three\n");
    const auto rewritten = qelva::sys::StampFile(path);
    ASSERT_TRUE(rewritten);
    EXPECT_NE(*rewritten, *first);
    EXPECT_EQ(rewritten->size, 6u);

    const std::string other = write("other", "three\n");
    const auto otherStamp = qelva::sys::StampFile(other);
    ASSERT_TRUE(otherStamp);
    std::error_code ec;
    std::filesystem::rename(other, path, ec);
    ASSERT_FALSE(ec) << ec.message();
    const auto renamed = qelva::sys::StampFile(path);
    ASSERT_TRUE(renamed);
    EXPECT_NE(*renamed, *rewritten);
    EXPECT_EQ(renamed->idLow, otherStamp->idLow);
    EXPECT_EQ(renamed->idHigh, otherStamp->idHigh);

    EXPECT_FALSE(qelva::sys::StampFile((dir_ / "missing").string()));
    EXPECT_FALSE(qelva::sys::ReadStampedFile(dir_.string()));
}

}  // namespace
