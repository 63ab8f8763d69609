#pragma once

// The Windows launch rules that are plain text: how a command line is quoted,
// how PATHEXT and PATH are split, how the child's environment block is made.
// Built on every host, so that their tables are tested on every host; only
// spawn_windows.cpp and search_windows.cpp use them for real.

#include <string>
#include <string_view>
#include <vector>

namespace qelva::runner::win32 {

// One argument quoted so that the usual Windows command-line parser hands it
// back unchanged. An argument holding a line break (CR, LF, vertical tab or
// form feed) is wrapped in double quotes as one with a space is: the bash.exe
// of Windows hosts splits its own command line at those too, and the system's
// parser yields the same argument either way.
std::string QuoteArgument(std::string_view arg);

// The program's bare name and its arguments, each quoted, joined by spaces.
std::string CommandLine(std::string_view name, const std::vector<std::string>& args);

// The extensions to try, from a PATHEXT value: lower-cased, split at ";",
// empty items skipped, each with a leading "."; ".com", ".exe", ".bat", ".cmd"
// when there is none.
std::vector<std::u16string> ExtensionList(std::u16string_view pathext);

// The directories of a PATH value: split at ";" outside double quotes, the
// quotes then removed, empty entries skipped.
std::vector<std::u16string> SplitSearchPath(std::u16string_view path);

// Whether a directory names its volume and root: "C:\dir", "C:/dir",
// "\\server\share". "dir", "C:dir", "C:" and "\dir" depend on the current
// directory or drive.
bool IsAbsolutePath(std::u16string_view path);

// The file `name` in the directory `dir`, joined as Windows resolves them: a
// backslash between the two unless `dir` ends in a separator or is a bare
// drive. "C:" names the current directory of drive C:, so its candidate is
// "C:bash.exe", not "C:\bash.exe".
std::u16string CandidatePath(std::u16string_view dir, std::u16string_view name);

// How Windows orders and matches environment names: ordinally, each UTF-16
// unit taken through the system's upper-case table. Negative, zero or
// positive as `a` sorts before, with or after `b`. The table is the host's,
// so the order is given by the caller: on Windows the system's own
// comparison (CompareStringOrdinal, ignoring case).
using NameOrder = int (*)(std::u16string_view a, std::u16string_view b);

// The child's environment block from the agent's entries ("NAME=value"),
// sorted by name in `order`, as Windows' own environment routines expect it:
// of names that `order` finds equal only the last is kept, and SYSTEMROOT,
// when missing, is added with `systemRoot` at its place in the order. Each
// entry ends with a NUL and the block with one more.
std::u16string EnvironmentBlock(const std::vector<std::u16string>& entries, std::u16string_view systemRoot,
                                NameOrder order);

}  // namespace qelva::runner::win32
