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
        QuoteRow{"LineBreaksAndSymbolsUnchanged", "a\nb\r\nc&|<>^%!", "a\nb\r\nc&|<>^%!"},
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
    EXPECT_EQ(CommandLine("bash", {"-c", "exit\n3"}), "bash -c exit\n3");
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

TEST(EnvironmentBlock, KeepsTheLastOfNamesDifferingInCase) {
    const std::vector<std::u16string> entries{u"Path=C:\\one", u"SystemRoot=C:\\Windows", u"A=1",
                                              u"PATH=C:\\two", u"a=2", u"=C:=C:\\work", u"\u00C9T\u00C9=x",
                                              u"\u00E9t\u00E9=y", u"B=has=equals"};
    EXPECT_EQ(entriesOf(EnvironmentBlock(entries, u"C:\\Other")),
              (std::vector<std::u16string>{u"SystemRoot=C:\\Windows", u"PATH=C:\\two", u"a=2", u"=C:=C:\\work",
                                           u"\u00E9t\u00E9=y", u"B=has=equals"}));
}

TEST(EnvironmentBlock, AddsAMissingSystemRoot) {
    EXPECT_EQ(entriesOf(EnvironmentBlock({u"PATH=C:\\bin"}, u"C:\\Windows")),
              (std::vector<std::u16string>{u"PATH=C:\\bin", u"SYSTEMROOT=C:\\Windows"}));
    EXPECT_EQ(entriesOf(EnvironmentBlock({}, u"D:\\Win")), (std::vector<std::u16string>{u"SYSTEMROOT=D:\\Win"}));
    // Present under any case: left as it is.
    EXPECT_EQ(entriesOf(EnvironmentBlock({u"systemroot=E:\\W"}, u"C:\\Windows")),
              (std::vector<std::u16string>{u"systemroot=E:\\W"}));
}

}  // namespace
}  // namespace qelva::runner::win32
