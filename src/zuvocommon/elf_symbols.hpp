// Function names of code addresses from the symbol tables of the loaded ELF
// objects (.symtab, else .dynsym). The tables are read from the object files
// in small pieces for each lookup: no debug section is touched and nothing is
// kept between calls, so a lookup costs a few milliseconds and a few pages of
// memory whatever the size and form of the debug information.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zuvo {

/// The raw (mangled) symbol name of the function holding each address, in the
/// order given; an empty text where no loaded object or symbol holds it.
std::vector<std::string> functionSymbols(std::span<const std::uintptr_t> addresses);

}  // namespace zuvo
