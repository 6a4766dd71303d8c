/*
 * Matches call arguments to a signature and lays the result out for sending. Binding fills one
 * slot per positional parameter in three passes: positional values, keyword values, then defaults
 * for slots still open. A flag per slot carries what earlier passes did, so the order of the
 * passes matters.
 */
#include "zuvocommon/rpc/binder.hpp"

#include <fmt/format.h>

#include "zuvocommon/exceptions.hpp"

namespace zuvo::common::rpc {

namespace {

std::string plural(std::size_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'" as the dynamic language lists them.
std::string joinNames(const std::vector<std::string>& names) {
  // Needs at least one name, since the last one is read unconditionally; the caller checks that
  // first.
  std::vector<std::string> q;
  for (auto& n : names) q.push_back(quoteText(n));
  if (q.size() == 1) return q[0];
  if (q.size() == 2) return q[0] + " and " + q[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < q.size(); ++i) out += q[i] + ", ";
  return out + "and " + q.back();
}

}  // namespace

BoundArguments bindArguments(const Signature& sig, List args, Map kwargs) {
  const std::size_t n = sig.args.size();
  BoundArguments out;
  std::vector<bool> filled(n, false);
  out.positional.resize(n);

  if (args.size() > n) {
    if (!sig.varargs) {
      // With args a, b and one default, three values give "takes from 1 to 2 positional arguments
      // but 3 were given".
      std::size_t first = sig.firstDefaultIndex();
      std::string takes = first == n ? plural(n, "positional argument")
                                     : fmt::format("from {} to {}", first, plural(n, "positional argument"));
      throw TypeError(fmt::format("{}() takes {} but {} {} given", sig.name, takes, args.size(),
                                  args.size() == 1 ? "was" : "were"));
    }
    out.extra.assign(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(n)),
                     std::make_move_iterator(args.end()));
    // Cuts off the moved-out tail, so the loop below stays within the n slots.
    args.resize(n);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    out.positional[i] = std::move(args[i]);
    filled[i] = true;
  }

  for (auto& [key, value] : kwargs) {
    if (auto idx = sig.indexOf(key)) {
      // A slot may already hold a positional value, as in f(1, a=2).
      if (filled[*idx]) throw TypeError(fmt::format("{}() got multiple values for argument {}", sig.name, quoteText(key)));
      out.positional[*idx] = std::move(value);
      filled[*idx] = true;
    } else if (sig.keywords) {
      out.keywords.append(key, std::move(value));
    } else {
      throw TypeError(fmt::format("{}() got an unexpected keyword argument {}", sig.name, quoteText(key)));
    }
  }

  // Names are collected rather than thrown one by one, so a single error lists all missing
  // parameters.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (filled[i]) continue;
    if (const Value* d = sig.defaultFor(i))
      out.positional[i] = *d;
    else
      missing.push_back(sig.args[i]);
  }
  if (!missing.empty())
    throw TypeError(fmt::format("{}() missing {}: {}", sig.name,
                                plural(missing.size(), "required positional argument"), joinNames(missing)));
  return out;
}

List wireParams(const Signature& sig, BoundArguments bound) {
  List out = std::move(bound.positional);
  // The signature decides, not the content: an empty list or map is still appended, which keeps
  // the parameter count fixed. For f(a, *r, **k), the call f(1) gives [1, [], {}].
  if (sig.varargs) out.emplace_back(std::move(bound.extra));
  if (sig.keywords) out.emplace_back(std::move(bound.keywords));
  return out;
}

}  // namespace zuvo::common::rpc
