// Source places of code addresses from the DWARF debug information of the
// loaded objects, read per address through elfutils' libdw: the
// address-range table gives the compilation unit holding an address, and libdw
// reads only that unit's entries and line program, from the object file
// mapped read-only. A trace at the debug levels so costs milliseconds and a few MiB,
// whatever the size of the whole debug information. Sections the linker
// compressed are inflated by libdw when the file is opened (the test programs
// link theirs compressed; the tools' executable keeps its own plain for this).
//
// libdw is loaded on the first lookup, not when a tool starts; where it
// cannot be loaded, addresses get no places and traces name their functions
// from the symbol tables alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zuvo {

/// One frame at a code address: the function (its linkage name when the
/// debug information has one, else its bare name), and the source file (as
/// the debug information gives it) and line of the code in it.
struct SourcePlace {
  std::string function;
  std::string file;
  int line = 0;
};

/// For each address, in the order given: the inlined calls at it, innermost
/// first, then the function that holds them. Empty where no debug
/// information covers the address, it cannot be read or libdw is missing.
std::vector<std::vector<SourcePlace>> sourcePlaces(std::span<const std::uintptr_t> addresses);

}  // namespace zuvo
