// The operation table behind value_operations.hpp: the calls on texts and
// lists, indexes and slices, comparisons, arithmetic and conversions. Texts
// are worked on as code points (bytes that are no valid UTF-8 are carried
// through unchanged).
//
// Each function throws TypeError for a value kind it does not take,
// ValueError for an unknown operation or a bad argument, IndexError for an
// index out of range; the parser adds the text and position.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::legacy::value_ops::detail {

/// Whether `name` is an operation of the fixed table.
bool isOperation(std::string_view name);

/// `base.name(args...)` from the fixed table.
Value callOperation(std::string_view name, const Value& base, const List& args);

Value indexValue(const Value& base, std::int64_t index);
/// Slice with negative bounds counted from the end and bounds cut to the ends.
Value sliceValue(const Value& base, std::optional<std::int64_t> lower, std::optional<std::int64_t> upper);

enum class Compare { eq, ne, lt, le, gt, ge, in, notIn };
/// A comparison; ordering a text against a number fails.
bool compareValues(Compare op, const Value& left, const Value& right);

enum class Arith { add, sub, mul, div, floorDiv, mod };
Value arithmetic(Arith op, const Value& left, const Value& right);

/// `int`, `float`, `str` and `len`; ValueError for another name.
Value convert(std::string_view name, const Value& argument);
bool isConversion(std::string_view name);

}  // namespace zuvo::legacy::value_ops::detail
