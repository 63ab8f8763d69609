#include "internal/runner/win32_rules.h"

#include <algorithm>

#include "internal/text/case.h"

namespace qelva::runner::win32 {

namespace {

// Simple lower-casing, one UTF-16 unit at a time; a surrogate is kept.
char16_t foldUnit(char16_t unit) {
    if (unit < 0x80) return (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
    if (unit >= 0xD800 && unit < 0xE000) return unit;
    const char32_t lower = text::ToLower(static_cast<char32_t>(unit));
    return lower < 0x10000 ? static_cast<char16_t>(lower) : unit;
}

std::u16string_view variableName(std::u16string_view entry) {
    // A leading "=" belongs to the name: the hidden per-drive entries read
    // "=C:=C:\dir".
    const std::size_t eq = entry.find(u'=', 1);
    return entry.substr(0, eq);
}

}  // namespace

std::string QuoteArgument(std::string_view arg) {
    // What the parsers split an argument at: the system's at space and tab,
    // a Windows bash's at line breaks too.
    constexpr std::string_view kSplitting = " \t\n\r\v\f";
    if (arg.empty()) return "\"\"";
    if (arg.find_first_of(" \t\n\r\v\f\"\\") == std::string_view::npos) return std::string(arg);

    const bool wrap = arg.find_first_of(kSplitting) != std::string_view::npos;
    std::string quoted;
    quoted.reserve(arg.size() + 8);
    if (wrap) quoted.push_back('"');
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // The parser halves a run of backslashes before a quote and takes
            // an odd one as escaping it.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted.push_back(c);
    }
    if (wrap) {
        // Before the closing quote a run is halved too.
        quoted.append(backslashes * 2, '\\');
        quoted.push_back('"');
    } else {
        quoted.append(backslashes, '\\');
    }
    return quoted;
}

std::string CommandLine(std::string_view name, const std::vector<std::string>& args) {
    std::string line = QuoteArgument(name);
    for (const std::string& arg : args) {
        line.push_back(' ');
        line += QuoteArgument(arg);
    }
    return line;
}

std::vector<std::u16string> ExtensionList(std::u16string_view pathext) {
    std::vector<std::u16string> list;
    std::size_t from = 0;
    while (from <= pathext.size()) {
        std::size_t to = pathext.find(u';', from);
        if (to == std::u16string_view::npos) to = pathext.size();
        std::u16string item(pathext.substr(from, to - from));
        from = to + 1;
        if (item.empty()) continue;
        std::transform(item.begin(), item.end(), item.begin(), foldUnit);
        if (item.front() != u'.') item.insert(item.begin(), u'.');
        list.push_back(std::move(item));
    }
    if (list.empty()) list = {u".com", u".exe", u".bat", u".cmd"};
    return list;
}

std::vector<std::u16string> SplitSearchPath(std::u16string_view path) {
    std::vector<std::u16string> dirs;
    std::u16string entry;
    bool quoted = false;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == u';' && !quoted)) {
            if (!entry.empty()) dirs.push_back(std::move(entry));
            entry.clear();
            continue;
        }
        if (path[i] == u'"') {
            quoted = !quoted;
            continue;
        }
        entry.push_back(path[i]);
    }
    return dirs;
}

bool IsAbsolutePath(std::u16string_view path) {
    const auto slash = [](char16_t c) { return c == u'\\' || c == u'/'; };
    if (path.size() >= 2 && slash(path[0]) && slash(path[1])) return true;
    if (path.size() < 3) return false;
    const bool letter = (path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z');
    return letter && path[1] == u':' && slash(path[2]);
}

std::u16string CandidatePath(std::u16string_view dir, std::u16string_view name) {
    std::u16string path(dir);
    const bool separated = !path.empty() && (path.back() == u'\\' || path.back() == u'/');
    const bool bareDrive = path.size() == 2 && path[1] == u':';
    if (!separated && !bareDrive) path.push_back(u'\\');
    path += name;
    return path;
}

std::u16string EnvironmentBlock(const std::vector<std::u16string>& entries, std::u16string_view systemRoot,
                                NameOrder order) {
    std::vector<std::u16string_view> sorted(entries.begin(), entries.end());
    // Many programs cannot start without it, among them the shells.
    const std::u16string addedRoot = u"SYSTEMROOT=" + std::u16string(systemRoot);
    const bool hasRoot = std::any_of(sorted.begin(), sorted.end(), [order](std::u16string_view entry) {
        return order(variableName(entry), u"SYSTEMROOT") == 0;
    });
    if (!hasRoot) sorted.push_back(addedRoot);

    // Stable, so that of equal names the last in the agent's environment is
    // the last of its run here too.
    std::stable_sort(sorted.begin(), sorted.end(), [order](std::u16string_view a, std::u16string_view b) {
        return order(variableName(a), variableName(b)) < 0;
    });

    std::u16string block;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const bool replaced =
            i + 1 < sorted.size() && order(variableName(sorted[i]), variableName(sorted[i + 1])) == 0;
        if (replaced) continue;
        block += sorted[i];
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

}  // namespace qelva::runner::win32
