#include "zuvocommon/utils/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>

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

bool Regex::matchesWithin(std::string_view subject, std::uint64_t work) const {
  // The match limit counts afresh at every start position, so it bounds
  // nothing across them: a callout at every item of the pattern counts the
  // steps of the whole search instead. A step compares at most the subject.
  int err = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, void (*)(pcre2_code*)> counted(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(impl_->pattern.data()), impl_->pattern.size(),
                    impl_->options | PCRE2_AUTO_CALLOUT, &err, &offset, nullptr),
      pcre2_code_free);
  if (!counted) throw std::bad_alloc();
  std::unique_ptr<pcre2_match_context, void (*)(pcre2_match_context*)> context(
      pcre2_match_context_copy(impl_->context), pcre2_match_context_free);
  if (!context) throw std::bad_alloc();
  const std::size_t length = std::max<std::size_t>(subject.size(), 1);
  std::uint64_t steps = std::max<std::uint64_t>(work / length, 8 * length + 1000);
  pcre2_set_callout(
      context.get(),
      [](pcre2_callout_block*, void* left) -> int {
        auto& remaining = *static_cast<std::uint64_t*>(left);
        if (remaining == 0) return PCRE2_ERROR_MATCHLIMIT;
        --remaining;
        return 0;
      },
      &steps);
  pcre2_match_data* data = scratch().matchData(impl_->captures + 1);
  const int rc = pcre2_match(counted.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_NO_JIT, data, context.get());
  if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT)
    throw ValueError(fmt::format("Regular expression '{}' gave up on a subject of {} bytes", impl_->pattern,
                                 subject.size()));
  return rc > 0;
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::groupCount() const { return impl_->captures; }

}  // namespace zuvo::common
