#pragma once

// The Windows launch rules that are plain text: how a command line is quoted,
// how PATHEXT and PATH are split, how the child's environment block is made.
// Built on every host, so that their tables are tested on every host; only
// process_windows.cpp uses them for real.

#include <string>
#include <string_view>
#include <vector>

namespace qelva::runner::win32 {

// One argument quoted so that the usual Windows command-line parser hands it
// back unchanged.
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
// "\\server\share". "dir", "C:dir" and "\dir" depend on the current
// directory or drive.
bool IsAbsolutePath(std::u16string_view path);

// Environment names compared as Windows compares them: without regard to case.
bool SameVariableName(std::u16string_view a, std::u16string_view b);

// The child's environment block from the agent's entries ("NAME=value"):
// duplicate names removed, the last one kept where it stands; SYSTEMROOT
// added with `systemRoot` when missing. Each entry ends with a NUL and the
// block with one more.
std::u16string EnvironmentBlock(const std::vector<std::u16string>& entries, std::u16string_view systemRoot);

}  // namespace qelva::runner::win32
