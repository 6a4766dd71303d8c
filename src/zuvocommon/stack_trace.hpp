// Short call-stack traces: the project's own frames only, each as its
// function's qualified name (no parameter lists, template arguments or return
// type) with the source file and line where the debug information gives them.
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
/// "  at <function> (<file>:<line>)" a project frame, innermost last.
std::string formatProjectFrames(std::span<void* const> frames);

}  // namespace zuvo
