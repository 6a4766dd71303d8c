#include "zuvocommon/stack_trace.hpp"

#include "zuvocommon/debug_places.hpp"
#include "zuvocommon/elf_symbols.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace zuvo {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool isProjectName(std::string_view name) { return startsWith(name, "zuvo::") || startsWith(name, "blockmend::"); }

// A source file of the project (the debug information's path, absolute or
// relative to wherever the object was compiled).
bool isProjectFile(std::string_view file) {
  if (startsWith(file, "/usr/")) return false;
  for (std::string_view dir : {"src/zuvocommon/", "src/zuvo_legacy/", "src/zuvoutils/", "src/blockmend/", "src/main.cpp",
                               "tests/"})
    if (startsWith(file, dir) || file.find("/" + std::string(dir)) != std::string_view::npos) return true;
  return false;
}

// Inlined calls carry their bare name only ("run"); they count when their
// source is the project's.
bool isProjectFrame(std::string_view name, std::string_view file) {
  return isProjectName(name) || (name.find("::") == std::string_view::npos && isProjectFile(file));
}

// Characters an operator's symbol is made of ("operator<<", "operator->", ...).
bool isOperatorChar(char c) { return std::string_view("+-*/%^&|~!=<>,").find(c) != std::string_view::npos; }

// A source path from the debug information, shortened to the part below the
// checkout ("src/...", "tests/...") so traces do not depend on where it was built.
std::string shortFile(std::string_view file) {
  std::size_t best = std::string_view::npos;
  for (std::string_view dir : {"/src/", "/tests/", "/bench/"}) {
    auto at = file.rfind(dir);
    if (at != std::string_view::npos && (best == std::string_view::npos || at > best)) best = at;
  }
  if (best != std::string_view::npos) file.remove_prefix(best + 1);
  return std::string(file);
}

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

std::atomic<bool> g_sourcePlaces{false};

// Every frame at each address (the inlined calls first, then the function
// that holds them) from the debug information; where it has none, the
// function alone from the symbol table.
std::vector<std::vector<Frame>> framesWithPlaces(std::span<const std::uintptr_t> pcs) {
  const std::vector<std::string> symbols = functionSymbols(pcs);
  std::vector<std::vector<SourcePlace>> places = sourcePlaces(pcs);
  std::vector<std::vector<Frame>> out(pcs.size());
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    for (SourcePlace& place : places[i]) out[i].push_back({std::move(place.function), std::move(place.file), place.line});
    // The debug information may name the function that holds the inlined
    // calls by its bare name; the symbol table has its full one.
    if (!out[i].empty() && out[i].back().function.find("::") == std::string::npos && !symbols[i].empty())
      out[i].back().function = symbols[i];
    if (out[i].empty() && !symbols[i].empty()) out[i].push_back({symbols[i], "", 0});
  }
  return out;
}

bool isErrorConstructor(std::string_view name, std::string_view file) {
  // Inlined constructors of the error kinds stand in their header.
  if (file.ends_with("src/zuvocommon/exceptions.hpp") || file.ends_with("src/zuvocommon/exceptions.cpp")) return true;
  auto last = name.rfind("::");
  if (last == std::string_view::npos) return false;
  std::string_view member = name.substr(last + 2);
  std::string_view scope = name.substr(0, last);
  auto prev = scope.rfind("::");
  std::string_view cls = prev == std::string_view::npos ? scope : scope.substr(prev + 2);
  const auto isErrorName = [](std::string_view word) {
    for (std::string_view suffix : {"Error", "Exception"})
      if (word.size() >= suffix.size() && word.substr(word.size() - suffix.size()) == suffix) return true;
    return false;
  };
  // Its own constructor, or one it inherits ("RuntimeError::Exception").
  return isErrorName(cls) && (member == cls || isErrorName(member));
}

}  // namespace

std::string shortFunctionName(std::string_view demangled) {
  std::string text(demangled);
  // Clone suffixes such as " [clone .cold]".
  if (auto clone = text.find(" [clone"); clone != std::string::npos) text.erase(clone);
  // ABI tags such as "[abi:cxx11]" after a name or a type.
  for (auto at = text.find("[abi:"); at != std::string::npos; at = text.find("[abi:", at)) {
    auto end = text.find(']', at);
    if (end == std::string::npos) break;
    text.erase(at, end + 1 - at);
  }
  for (std::string_view anon : {"(anonymous namespace)", "{anonymous}"}) {
    for (auto at = text.find(anon); at != std::string::npos; at = text.find(anon, at + 1)) text.replace(at, anon.size(), "{anon}");
  }
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (depth == 0 && text.compare(i, 8, "operator") == 0 &&
        (i == 0 || text[i - 1] == ':' || text[i - 1] == ' ')) {
      out += "operator";
      i += 8;
      if (text.compare(i, 2, "()") == 0 || text.compare(i, 2, "[]") == 0) {
        out += text.substr(i, 2);
        ++i;
        continue;
      }
      while (i < text.size() && isOperatorChar(text[i])) out += text[i++];
      --i;
      continue;
    }
    if (c == '<' || c == '(') {
      ++depth;
    } else if (c == '>' || c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  // Trailing qualifiers, then a leading return type.
  for (bool again = true; again;) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    again = false;
    for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
      if (out.size() > q.size() && out.compare(out.size() - q.size(), q.size(), q) == 0) {
        out.erase(out.size() - q.size());
        again = true;
      }
    }
  }
  // The name is the last word, except in "operator new" and the like.
  std::size_t start = 0;
  for (std::size_t at = out.find(' '); at != std::string::npos; at = out.find(' ', at + 1)) {
    if (at >= 8 && out.compare(at - 8, 8, "operator") == 0) break;
    start = at + 1;
  }
  return out.substr(start);
}

void setTraceSourcePlaces(bool on) { g_sourcePlaces = on; }
bool traceSourcePlaces() { return g_sourcePlaces; }

std::string formatProjectFrames(std::span<void* const> frames) {
  // A return address points behind the call; look up the call itself.
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(frames.size());
  for (void* address : frames) pcs.push_back(reinterpret_cast<std::uintptr_t>(address) - 1);
  std::vector<std::vector<Frame>> found;
  if (traceSourcePlaces()) {
    found = framesWithPlaces(pcs);
  } else {
    std::vector<std::string> symbols = functionSymbols(pcs);
    found.resize(pcs.size());
    for (std::size_t i = 0; i < pcs.size(); ++i)
      if (!symbols[i].empty()) found[i].push_back({std::move(symbols[i]), "", 0});
  }
  std::vector<Frame> kept;  // innermost first
  for (std::vector<Frame>& here : found) {
    for (Frame& frame : here) {
      frame.function = shortFunctionName(demangle(frame.function.c_str()));
      frame.file = shortFile(frame.file);
      // Every line names its function: a place alone says little.
      if (frame.function.empty() || !isProjectFrame(frame.function, frame.file)) continue;
      if (kept.empty() && isErrorConstructor(frame.function, frame.file)) continue;
      kept.push_back(std::move(frame));
    }
  }
  if (kept.size() > kMaxTraceFrames) kept.resize(kMaxTraceFrames);
  std::string out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    out += "  at " + it->function;
    if (!it->file.empty() && it->line > 0) out += " (" + it->file + ":" + std::to_string(it->line) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace zuvo
