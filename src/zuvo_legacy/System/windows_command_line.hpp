// The command line and environment block a Windows child is started with,
// built from an argument vector and an environment map so that every item
// reaches the child as it was given, or the start is refused naming it.
//
// A Windows program receives one command line and splits it itself: a
// program of the C runtime by its quoting rules (quoteArgument), a batch
// program (".bat", ".cmd") through the command interpreter, which Windows
// starts for it and which would run "&", "|", "<", ">" and expand "%...%"
// inside an item. A batch program is therefore started through the
// interpreter explicitly, with the interpreter's quoting, and items the
// interpreter cannot take unchanged are refused. Kept free of the Windows
// API so that the rules are tested on every system.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zuvo::legacy::windows {

/// The longest command line CreateProcess takes (in UTF-16 units, without
/// its final zero), and the longest the command interpreter runs.
inline constexpr std::size_t kMaxCommandLine = 32766;
inline constexpr std::size_t kMaxInterpreterLine = 8191;

/// One argument quoted the way the C runtime's command-line parser reads
/// it back (unchanged when it needs no quotes).
std::string quoteArgument(std::string_view argument);

/// True for a program that Windows runs through the command interpreter:
/// a name ending in ".bat" or ".cmd" in any letter case, trailing dots and
/// blanks ignored as Windows ignores them in file names.
bool isBatchProgram(std::string_view program);

/// The command line that starts `argv[0]` with the other items as its
/// arguments. A batch program is started by `interpreter` (the command
/// interpreter's path) as
///   "<interpreter>" /d /e:ON /v:OFF /s /c ""<program>" <items>"
/// (no AutoRun commands, no delayed expansion), each item quoted for the
/// interpreter when it holds anything but letters, digits and #$*+-./:?@\_
/// so that the batch program's %~1, %~2, ... are the items as given.
/// ValueError naming the item ("Cannot pass argument <n> <item> to
/// '<program>': <reason>") for an item holding a NUL character or not
/// valid Unicode (common::windows::isWindowsText), for an item
/// of a batch program holding '"', '%' or a line break (which the
/// interpreter cannot take unchanged), and for the item with which the line
/// would exceed kMaxCommandLine (kMaxInterpreterLine for a batch program).
std::string commandLineOf(const std::vector<std::string>& argv, std::string_view interpreter);

/// True for the name of an entry that holds a drive's current directory
/// ("=C:"): Windows keeps them in the environment block, where a child
/// finds the current directory of each drive it was started with.
bool isDriveDirectoryName(std::string_view name);

/// Adds to a child's environment `env` the drive entries ("=C:", ...) of
/// `program` (the starting program's own environment block) that `env`
/// does not hold itself (the drive letter in any case), as Windows passes
/// them to a child that inherits the block.
void addDriveDirectories(std::map<std::string, std::string>& env, const std::map<std::string, std::string>& program);

}  // namespace zuvo::legacy::windows
