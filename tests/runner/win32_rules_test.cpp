// The Windows launch rules that are plain text, on every host: command-line
// quoting, the PATHEXT and PATH splits, the child's environment block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/runner/win32_rules.h"
#include "internal/text/utf16.h"
#include "tests/runner/run_helpers.h"

namespace qelva::runner::win32 {

namespace {

// Table rows print by name: the lookup GoogleTest makes finds the printer
// only in the rows' own namespace.
using runner::PrintTo;

struct QuoteRow {
    const char* name;
    std::string arg;
    std::string quoted;
};

class Quoting : public ::testing::TestWithParam<QuoteRow> {};

TEST_P(Quoting, QuotesOneArgument) { EXPECT_EQ(QuoteArgument(GetParam().arg), GetParam().quoted); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Quoting,
    ::testing::Values(
        QuoteRow{"Empty", "", R"("")"},
        QuoteRow{"Plain", "echo", "echo"},
        QuoteRow{"SymbolsUnchanged", "c&|<>^%!'$", "c&|<>^%!'$"},
        // A Windows bash splits its command line at line breaks outside
        // quotes: "hostname" LF "whoami" would run only its first line.
        QuoteRow{"LineFeedWrapped", "hostname\nwhoami", "\"hostname\nwhoami\""},
        QuoteRow{"CarriageReturnWrapped", "a\r\nb", "\"a\r\nb\""},
        QuoteRow{"VerticalTabWrapped", "a\vb", "\"a\vb\""},
        QuoteRow{"FormFeedWrapped", "a\fb", "\"a\fb\""},
        QuoteRow{"LineBreakWithTrailingBackslash", "cd\nx\\", "\"cd\nx\\\\\""},
        QuoteRow{"NonAscii", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        QuoteRow{"Space", "echo hi", R"("echo hi")"},
        QuoteRow{"Tab", "a\tb", "\"a\tb\""},
        QuoteRow{"LeadingAndTrailingSpace", " x ", R"(" x ")"},
        QuoteRow{"QuoteWithoutSpace", R"(say"hi")", R"(say\"hi\")"},
        QuoteRow{"QuoteWithSpace", R"(say "hi")", R"("say \"hi\"")"},
        QuoteRow{"BackslashesNotBeforeQuote", R"(C:\dir\file)", R"(C:\dir\file)"},
        QuoteRow{"BackslashesNotBeforeQuoteWrapped", R"(C:\my dir\file)", R"("C:\my dir\file")"},
        QuoteRow{"OneBackslashBeforeQuote", R"(a\"b)", R"(a\\\"b)"},
        QuoteRow{"TwoBackslashesBeforeQuote", R"(a\\"b)", R"(a\\\\\"b)"},
        QuoteRow{"TrailingBackslashUnwrapped", R"(dir\)", R"(dir\)"},
        QuoteRow{"TrailingBackslashesWrapped", R"(my dir\\)", R"("my dir\\\\")"},
        QuoteRow{"OnlyQuote", R"(")", R"(\")"},
        QuoteRow{"OnlySpace", " ", R"(" ")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, JoinsNameFlagAndScript) {
    EXPECT_EQ(CommandLine("bash", {"-c", "echo \"a b\" > c:\\x\\"}), R"(bash -c "echo \"a b\" > c:\x\\")");
    EXPECT_EQ(CommandLine("powershell", {"-Command", ""}), R"(powershell -Command "")");
    EXPECT_EQ(CommandLine("bash", {"-c", "exit\n3"}), "bash -c \"exit\n3\"");
}

struct ExtensionRow {
    const char* name;
    std::u16string pathext;
    std::vector<std::u16string> list;
};

class Extensions : public ::testing::TestWithParam<ExtensionRow> {};

TEST_P(Extensions, FormsTheList) { EXPECT_EQ(ExtensionList(GetParam().pathext), GetParam().list); }

INSTANTIATE_TEST_SUITE_P(
    Rows, Extensions,
    ::testing::Values(ExtensionRow{"Unset", u"", {u".com", u".exe", u".bat", u".cmd"}},
                      ExtensionRow{"OnlySeparators", u";;", {u".com", u".exe", u".bat", u".cmd"}},
                      ExtensionRow{"LowerCasedInOrder", u".EXE;.Com", {u".exe", u".com"}},
                      ExtensionRow{"DotAdded", u"exe;.cmd", {u".exe", u".cmd"}},
                      ExtensionRow{"EmptyItemsSkipped", u";.PS1;;.exe;", {u".ps1", u".exe"}},
                      ExtensionRow{"NonAsciiLowerCased", u".\u00C9XE", {u".\u00E9xe"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SearchPathRow {
    const char* name;
    std::u16string path;
    std::vector<std::u16string> dirs;
};

class SearchPath : public ::testing::TestWithParam<SearchPathRow> {};

TEST_P(SearchPath, SplitsEntries) { EXPECT_EQ(SplitSearchPath(GetParam().path), GetParam().dirs); }

INSTANTIATE_TEST_SUITE_P(
    Rows, SearchPath,
    ::testing::Values(SearchPathRow{"Empty", u"", {}},
                      SearchPathRow{"Plain", u"C:\\a;C:\\b", {u"C:\\a", u"C:\\b"}},
                      SearchPathRow{"EmptyEntriesSkipped", u";C:\\a;;C:\\b;", {u"C:\\a", u"C:\\b"}},
                      SearchPathRow{"QuotedSemicolon", u"\"C:\\x;y\";C:\\b", {u"C:\\x;y", u"C:\\b"}},
                      SearchPathRow{"QuotesRemovedInside", u"C:\\Program\" Files\"\\bin", {u"C:\\Program Files\\bin"}},
                      SearchPathRow{"QuotedEmptyEntrySkipped", u"\"\";C:\\a", {u"C:\\a"}},
                      SearchPathRow{"RelativeKept", u"bin;.\\tools", {u"bin", u".\\tools"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AbsolutePath, TellsRootedFromRelative) {
    for (const std::u16string path : {u"C:\\dir", u"c:/dir", u"\\\\server\\share", u"//server/share", u"C:\\"}) {
        EXPECT_TRUE(IsAbsolutePath(path)) << text::FromUtf16(path);
    }
    for (const std::u16string path : {u"dir", u".", u"..\\bin", u"C:dir", u"\\dir", u"C:", u""}) {
        EXPECT_FALSE(IsAbsolutePath(path)) << text::FromUtf16(path);
    }
}

struct CandidateRow {
    const char* name;
    std::u16string dir;
    std::u16string candidate;
};

class Candidates : public ::testing::TestWithParam<CandidateRow> {};

TEST_P(Candidates, JoinsDirectoryAndName) {
    EXPECT_EQ(text::FromUtf16(CandidatePath(GetParam().dir, u"bash.exe")), text::FromUtf16(GetParam().candidate));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Candidates,
    ::testing::Values(CandidateRow{"Absolute", u"C:\\bin", u"C:\\bin\\bash.exe"},
                      CandidateRow{"TrailingBackslash", u"C:\\bin\\", u"C:\\bin\\bash.exe"},
                      CandidateRow{"TrailingSlash", u"C:/bin/", u"C:/bin/bash.exe"},
                      CandidateRow{"DriveRoot", u"C:\\", u"C:\\bash.exe"},
                      // The current directory of drive C:, not its root.
                      CandidateRow{"BareDrive", u"C:", u"C:bash.exe"},
                      CandidateRow{"BareDriveLowerCase", u"d:", u"d:bash.exe"},
                      CandidateRow{"DriveRelativeDirectory", u"C:tools", u"C:tools\\bash.exe"},
                      CandidateRow{"Relative", u"bin", u"bin\\bash.exe"},
                      CandidateRow{"CurrentDirectory", u".", u".\\bash.exe"},
                      CandidateRow{"Share", u"\\\\server\\share", u"\\\\server\\share\\bash.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

// The block as a list of its entries, its ending checked on the way.
std::vector<std::u16string> entriesOf(const std::u16string& block) {
    std::vector<std::u16string> entries;
    EXPECT_GE(block.size(), 2u);
    EXPECT_EQ(block.substr(block.size() - 2), std::u16string(2, u'\0'));
    std::size_t from = 0;
    while (from + 1 < block.size()) {
        const std::size_t end = block.find(u'\0', from);
        entries.push_back(block.substr(from, end - from));
        from = end + 1;
    }
    return entries;
}

// Windows' upper-case table for the letters these rows use: ASCII and Latin-1
// small letters map to their capitals, and KELVIN SIGN, a capital already,
// stays itself (Unicode lower-casing would take it to "k"). On Windows the
// agent passes the system's own comparison; the rows are checked against it
// there too.
char16_t upperCased(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 32);
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 32);
    return unit;
}

int upperCaseOrder(std::u16string_view a, std::u16string_view b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const char16_t x = upperCased(a[i]);
        const char16_t y = upperCased(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct BlockRow {
    const char* name;
    std::vector<std::u16string> entries;
    std::u16string systemRoot;
    std::vector<std::u16string> block;
};

class Blocks : public ::testing::TestWithParam<BlockRow> {};

TEST_P(Blocks, SortsDeduplicatesAndAddsSystemRoot) {
    const BlockRow& row = GetParam();
    std::vector<std::string> got;
    for (const std::u16string& entry : entriesOf(EnvironmentBlock(row.entries, row.systemRoot, upperCaseOrder))) {
        got.push_back(text::FromUtf16(entry));
    }
    std::vector<std::string> expected;
    for (const std::u16string& entry : row.block) expected.push_back(text::FromUtf16(entry));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Blocks,
    ::testing::Values(
        // Upper-cased, "_" (0x5F) sorts after every letter: neither a
        // case-sensitive order nor a lower-cased one gives this.
        BlockRow{"SortedByUpperCasedName",
                 {u"b=1", u"_X=2", u"A=3", u"SYSTEMROOT=C:\\W"},
                 u"C:\\Other",
                 {u"A=3", u"b=1", u"SYSTEMROOT=C:\\W", u"_X=2"}},
        // "A" before "A1" although "A=" sorts after "A1" as a whole entry.
        BlockRow{"ByNameNotByWholeEntry", {u"A1=y", u"A=x"}, u"R", {u"A=x", u"A1=y", u"SYSTEMROOT=R"}},
        BlockRow{"PathAndPATHAreOneTheLastKept",
                 {u"Path=C:\\one", u"SystemRoot=C:\\Windows", u"PATH=C:\\two"},
                 u"C:\\Other",
                 {u"PATH=C:\\two", u"SystemRoot=C:\\Windows"}},
        BlockRow{"KelvinSignIsAnotherName",
                 {u"\u212AEY=kelvin", u"KEY=ascii"},
                 u"R",
                 {u"KEY=ascii", u"SYSTEMROOT=R", u"\u212AEY=kelvin"}},
        BlockRow{"KeepsTheLastOfNamesDifferingInCase",
                 {u"Path=C:\\one", u"SystemRoot=C:\\Windows", u"A=1", u"PATH=C:\\two", u"a=2", u"=C:=C:\\work",
                  u"\u00C9T\u00C9=x", u"\u00E9t\u00E9=y", u"B=has=equals"},
                 u"C:\\Other",
                 {u"=C:=C:\\work", u"a=2", u"B=has=equals", u"PATH=C:\\two", u"SystemRoot=C:\\Windows",
                  u"\u00E9t\u00E9=y"}},
        BlockRow{"SystemRootAddedInItsPlace",
                 {u"Z=2", u"PATH=C:\\bin", u"A=1"},
                 u"C:\\Windows",
                 {u"A=1", u"PATH=C:\\bin", u"SYSTEMROOT=C:\\Windows", u"Z=2"}},
        BlockRow{"SystemRootAloneWhenNothingElse", {}, u"D:\\Win", {u"SYSTEMROOT=D:\\Win"}},
        BlockRow{"SystemRootPresentUnderAnyCase",
                 {u"systemroot=E:\\W", u"A=1"},
                 u"C:\\Windows",
                 {u"A=1", u"systemroot=E:\\W"}},
        BlockRow{"HiddenDriveEntriesFirst",
                 {u"Z=1", u"=D:=D:\\", u"=C:=C:\\work"},
                 u"R",
                 {u"=C:=C:\\work", u"=D:=D:\\", u"SYSTEMROOT=R", u"Z=1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvironmentBlock, LastOfManyEqualNamesIsKept) {
    // Enough entries for a sort to partition them: an unstable one loses
    // which of the equal names came last.
    std::vector<std::u16string> entries;
    for (int i = 0; i < 64; ++i) {
        const std::u16string n = text::ToUtf16(std::to_string(i));
        entries.push_back(u"Z" + n + u"=z");
        entries.push_back((i % 2 == 0 ? u"DUP=" : u"Dup=") + n);
    }
    std::vector<std::string> kept;
    for (const std::u16string& entry : entriesOf(EnvironmentBlock(entries, u"R", upperCaseOrder))) {
        if (upperCaseOrder(entry.substr(0, 3), u"DUP") == 0) kept.push_back(text::FromUtf16(entry));
    }
    EXPECT_EQ(kept, std::vector<std::string>{"Dup=63"});
}

}  // namespace
}  // namespace qelva::runner::win32
