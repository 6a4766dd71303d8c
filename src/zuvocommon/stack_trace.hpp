// Short call-stack traces: the project's own frames only, each as its
// function's qualified name (no parameter lists, template arguments or return
// type). The names come from the symbol tables, so that an error and its trace
// cost milliseconds; the source file and line of each frame, and the inlined
// calls, come from the debug information (only the units holding the frames,
// read in pieces: tens of milliseconds) and are added only when the user asks
// for debug detail on the terminal (setTraceSourcePlaces).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zuvo {

/// At most this many frames are shown; the innermost ones are kept.
inline constexpr std::size_t kMaxTraceFrames = 12;

/// "zuvo::a::f" from a demangled name such as "void zuvo::a::f<int>(int) const".
std::string shortFunctionName(std::string_view demangled);

/// The trace of captured return addresses (innermost first): one line
/// "  at <function>" a project frame, innermost last, with " (<file>:<line>)"
/// after the name when source places are on.
std::string formatProjectFrames(std::span<void* const> frames);

/// Whether traces read the debug information for source places and inlined
/// calls (off at start; the logging turns it on while the terminal's level
/// is debug or more).
void setTraceSourcePlaces(bool on);
bool traceSourcePlaces();

}  // namespace zuvo
