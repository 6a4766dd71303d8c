#include "zuvocommon/utils/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common {

namespace {

// Limits that keep a hostile subject from stalling a thread: linear patterns
// over a few megabytes stay well inside them.
constexpr uint32_t kMatchLimit = 50'000'000;
constexpr uint32_t kDepthLimit = 10'000'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 16 * 1024 * 1024;
// A bounded search (matchesWithin): the frames a repeat takes for each turn,
// per byte of the subject (a two-way alternative in a group takes about
// 48 bytes of JIT stack), above a floor; and the steps every search may take
// whatever the subject's length.
constexpr std::size_t kFramesPerByte = 128;
constexpr std::size_t kWithinMemoryFloor = 1024 * 1024;
constexpr std::uint64_t kWithinStepFloor = 100'000;

// Per-thread scratch space: JIT stacks are not shareable between threads.
struct ThreadScratch {
  pcre2_jit_stack* jitStack = nullptr;
  pcre2_match_data* data = nullptr;
  uint32_t pairs = 0;
  ~ThreadScratch() {
    if (jitStack) pcre2_jit_stack_free(jitStack);
    if (data) pcre2_match_data_free(data);
  }
  pcre2_match_data* matchData(uint32_t needed) {
    if (pairs < needed) {
      if (data) pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed, nullptr);
      if (!data) throw std::bad_alloc();
      pairs = needed;
    }
    return data;
  }
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

pcre2_jit_stack* jitStackCallback(void*) {
  auto& s = scratch();
  if (!s.jitStack) s.jitStack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
  return s.jitStack;  // nullptr falls back to the machine stack's 32 KiB
}

std::string errorText(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "unknown error" : std::string(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

struct Regex::Impl {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  uint32_t captures = 0;
  bool anchored = false;  // the pattern itself can only match at the start
  uint32_t options = 0;   // the compile options

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }

  // Runs one match; returns the rc (> 0 on a match, <= 0 otherwise) and
  // leaves the offsets in the thread's match data.
  int run(std::string_view subject, bool atStart, pcre2_match_data*& data) const {
    data = scratch().matchData(captures + 1);
    // A start anchor given at match time disables the JIT; patterns that are
    // anchored already do not need it.
    uint32_t options = atStart && !anchored ? PCRE2_ANCHORED : 0;
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, data,
                         context);
    // Limits hit, too deep or any other failure: no match.
    return rc;
  }

  std::optional<RegexMatch> find(std::string_view subject, bool atStart) const {
    pcre2_match_data* data = nullptr;
    int rc = run(subject, atStart, data);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    RegexMatch m;
    std::size_t n = captures + 1;
    m.groups_.resize(n);
    m.set_.assign(n, false);
    for (std::size_t i = 0; i < n && i < static_cast<std::size_t>(rc); ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.groups_[i].assign(subject.data() + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
      m.set_[i] = true;
    }
    m.start_ = ov[0];
    m.end_ = ov[1];
    return m;
  }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
  impl_->pattern.assign(pattern);
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & caseless) options |= PCRE2_CASELESS;
  if (flags & multiline) options |= PCRE2_MULTILINE;
  if (flags & dotall) options |= PCRE2_DOTALL;
  if (flags & extended) options |= PCRE2_EXTENDED;
  if (flags & dollarEndOnly) options |= PCRE2_DOLLAR_ENDONLY;
  impl_->options = options;
  int err = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &offset,
                              nullptr);
  if (!impl_->code)
    throw ValueError("Bad regular expression '" + impl_->pattern + "' at offset " + std::to_string(offset) + ": " +
                     errorText(err));
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &impl_->captures);
  uint32_t all = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_ALLOPTIONS, &all);
  impl_->anchored = (all & PCRE2_ANCHORED) != 0;
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);  // the interpreter serves where JIT is missing

  impl_->context = pcre2_match_context_create(nullptr);
  if (!impl_->context) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, kMatchLimit);
  pcre2_set_depth_limit(impl_->context, kDepthLimit);
  pcre2_set_heap_limit(impl_->context, kHeapLimitKiB);
  pcre2_jit_stack_assign(impl_->context, jitStackCallback, nullptr);
}

Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return impl_->find(subject, true); }

std::optional<RegexMatch> Regex::search(std::string_view subject) const { return impl_->find(subject, false); }

bool Regex::matches(std::string_view subject) const {
  pcre2_match_data* data = nullptr;
  return impl_->run(subject, false, data) > 0;
}

namespace {

// The cost a counted search has run up: every item of the pattern tried
// costs a step, every byte the match position moved between two items
// (a repeat's run, a jump back on backtracking) a step, and a
// back-reference the bytes it may compare.
struct SearchBudget {
  std::uint64_t left;
  std::size_t lastPosition;
  std::string_view pattern;
};

/// Whether the item at `at` of the pattern is a back-reference (\1, \g{..},
/// \k<..>, (?P=..)); a subroutine call in the same spelling counts too,
/// which only charges more.
bool backReferenceAt(std::string_view pattern, std::size_t at) {
  if (at + 1 >= pattern.size()) return false;
  if (pattern[at] == '\\') {
    const char c = pattern[at + 1];
    return (c >= '1' && c <= '9') || c == 'g' || c == 'k';
  }
  return pattern.substr(at).starts_with("(?P=");
}

int chargeStep(pcre2_callout_block* block, void* data) {
  auto& budget = *static_cast<SearchBudget*>(data);
  const std::size_t position = block->current_position;
  std::uint64_t cost = 1 + (position > budget.lastPosition ? position - budget.lastPosition
                                                            : budget.lastPosition - position);
  budget.lastPosition = position;
  if (backReferenceAt(budget.pattern, block->pattern_position)) {
    PCRE2_SIZE longest = 0;
    for (uint32_t i = 1; i < block->capture_top; ++i)
      if (block->offset_vector[2 * i] != PCRE2_UNSET)
        longest = std::max(longest, block->offset_vector[2 * i + 1] - block->offset_vector[2 * i]);
    cost += longest;
  }
  if (cost > budget.left) return PCRE2_ERROR_MATCHLIMIT;
  budget.left -= cost;
  return 0;
}

/// Whether the subject lacks a code unit that every match holds (the
/// pattern's first or last literal): then there is no match, decided in one
/// pass, where the search itself (PCRE2 looks for the unit only in shorter
/// subjects) would try every start position. Only ASCII units count; a
/// letter counts in either case, except "k" and "s", whose other cases
/// include letters beyond ASCII.
bool lacksRequiredUnit(const pcre2_code* code, std::string_view subject) {
  auto lacks = [&](uint32_t typeWhat, uint32_t unitWhat) {
    uint32_t type = 0, unit = 0;
    if (pcre2_pattern_info(code, typeWhat, &type) != 0 || type != 1) return false;
    if (pcre2_pattern_info(code, unitWhat, &unit) != 0 || unit >= 0x80) return false;
    const char c = static_cast<char>(unit);
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == 'k' || lower == 's') return false;
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return subject.find(lower) == std::string_view::npos && subject.find(upper) == std::string_view::npos;
  };
  return lacks(PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT) ||
         lacks(PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT);
}

}  // namespace

bool Regex::matchesWithin(std::string_view subject, std::uint64_t stepsPerByte) const {
  // PCRE2's own match limit counts afresh at every start position and does
  // not see the bytes a step compares, so it bounds nothing across a search:
  // a callout before every item of the pattern charges the search's whole
  // cost instead. The counted pattern runs through the JIT (which takes
  // callouts) with a JIT stack, or the interpreter with a heap, that grow
  // with the subject: a repeat over the whole subject needs frames for each
  // of its turns.
  if (lacksRequiredUnit(impl_->code, subject)) return false;
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> counted(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl_->pattern.data()), impl_->pattern.size(),
                    impl_->options | PCRE2_AUTO_CALLOUT, &err, &offset, nullptr),
      pcre2_code_free);
  if (!counted) throw std::bad_alloc();
  const bool jit = pcre2_jit_compile(counted.get(), PCRE2_JIT_COMPLETE) == 0;
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(
      pcre2_match_context_copy(impl_->context), pcre2_match_context_free);
  if (!context) throw std::bad_alloc();
  const std::size_t length = subject.size();
  const std::size_t memory = kFramesPerByte * length + kWithinMemoryFloor;
  std::unique_ptr<pcre2_jit_stack, void (*)(pcre2_jit_stack*)> stack(
      jit ? pcre2_jit_stack_create(kJitStackStart, memory, nullptr) : nullptr, pcre2_jit_stack_free);
  if (jit && !stack) throw std::bad_alloc();
  if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  pcre2_set_heap_limit(context.get(), static_cast<uint32_t>(std::min<std::size_t>(memory / 1024, UINT32_MAX)));
  pcre2_set_match_limit(context.get(), UINT32_MAX);
  pcre2_set_depth_limit(context.get(), UINT32_MAX);
  SearchBudget budget{stepsPerByte * (length + 1) + kWithinStepFloor, 0, impl_->pattern};
  pcre2_set_callout(context.get(), chargeStep, &budget);
  pcre2_match_data* data = scratch().matchData(impl_->captures + 1);
  const int rc = pcre2_match(counted.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), length, 0,
                             jit ? 0 : PCRE2_NO_JIT, data, context.get());
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
      rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY)
    throw ValueError(fmt::format("Regular expression '{}' gave up on a subject of {} bytes", impl_->pattern,
                                 subject.size()));
  return rc > 0;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::groupCount() const { return impl_->captures; }

}  // namespace zuvo::common
