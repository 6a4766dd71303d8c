// Binding call arguments to a Signature, with the dynamic language's rules.
//
// `bindArguments` turns positional values plus a keyword map into one value per
// positional parameter (defaults filled), the extra positional values (for a
// variable-argument parameter) and the remaining keyword values (for a
// keyword-argument parameter). Failures throw TypeError before anything is
// called or sent; the texts name the method and the parameter:
//   "<m>() missing 1 required positional argument: 'a'"
//   "<m>() takes 2 positional arguments but 3 were given"
//   "<m>() got multiple values for argument 'a'"
//   "<m>() got an unexpected keyword argument 'x'"
// The reverse for sending, `wireParams`, lays bound arguments out as the
// JSON-RPC parameter list: every positional value in order, then the list of
// extra values when the method has a variable-argument parameter, then the
// map of other keyword values when it has a keyword-argument parameter.
#pragma once

#include "zuvocommon/rpc/signature.hpp"
#include "zuvocommon/types/value.hpp"

namespace zuvo::common::rpc {

struct BoundArguments {
  /// One value per positional parameter of the signature, in order.
  List positional;
  /// Extra positional values (only with a variable-argument parameter).
  List extra;
  /// Keyword values that name no positional parameter (only with a
  /// keyword-argument parameter).
  Map keywords;
};

/// Binds the arguments; see the file comment for the rules and failures.
BoundArguments bindArguments(const Signature& signature, List args = {}, Map kwargs = {});

/// The JSON-RPC parameter list of bound arguments.
List wireParams(const Signature& signature, BoundArguments bound);

/// bindArguments followed by wireParams.
inline List bindForSending(const Signature& signature, List args = {}, Map kwargs = {}) {
  return wireParams(signature, bindArguments(signature, std::move(args), std::move(kwargs)));
}

}  // namespace zuvo::common::rpc
