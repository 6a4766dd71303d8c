// The macOS hardware inventory: the outputs of system_profiler, sysctl -a
// and ioreg -l read into trees, then mapped to device maps by the
// configuration's `OSX` keys.
#include <fmt/format.h>

#include "zuvo_legacy/System/darwin_layer.hpp"
#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvo_legacy/Util/util.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"

namespace zuvo::legacy::Darwin {

namespace {

using common::text_parts::trim;
using system_log::logger;

// Runs three system tools one after another, parses each output into a nested map, and only then
// walks the configuration to build a list of device maps per class. The parsers write through
// set_tree_value, and the class step reads back through get_tree_value, so both must agree on how
// a path is split into keys. The two indentation-based parsers keep a key path in step with a
// stack of depths. A class source picks the tree and section, and each configured value is then
// computed from one entry of that section. The limit here applies to each tool run separately.
constexpr int kCommandTimeoutSeconds = 300;

// These become the arguments of system_profiler, so a class source that names a section outside
// this list finds nothing in the profiler tree.
const std::vector<std::string>& profilerDataTypes() {
  static const std::vector<std::string> types = {
      "SPParallelATADataType", "SPAudioDataType",      "SPBluetoothDataType",    "SPCameraDataType",
      "SPCardReaderDataType",  "SPEthernetDataType",   "SPDiscBurningDataType",  "SPFibreChannelDataType",
      "SPFireWireDataType",    "SPDisplaysDataType",   "SPHardwareDataType",     "SPHardwareRAIDDataType",
      "SPMemoryDataType",      "SPNVMeDataType",       "SPNetworkDataType",      "SPParallelSCSIDataType",
      "SPPowerDataType",       "SPSASDataType",        "SPSerialATADataType",    "SPStorageDataType",
      "SPThunderboltDataType", "SPUSBDataType",        "SPSoftwareDataType"};
  return types;
}

/// The output lines of a tool run without a shell; the exit status is not
/// looked at.
std::vector<std::string> toolLines(std::vector<std::string> argv) {
  List cmd;
  for (auto& a : argv) cmd.push_back(Value(std::move(a)));
  ExecuteOptions options;
  options.shell = false;
  options.ignoreExitCode = Value(true);
  options.captureStderr = false;
  options.timeout = kCommandTimeoutSeconds;
  options.quiet = true;
  std::vector<std::string> lines = execute(Value(std::move(cmd)), options);
  // A final line feed ends the last line; it starts no further one.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (auto& line : lines) line = common::forceUnicode(Value(line));
  return lines;
}

/// Text before the first `sep` and the text after it (nullopt without it).
std::optional<std::pair<std::string, std::string>> splitFirst(std::string_view text, std::string_view sep) {
  // Later separators stay in the second part: "a: b: c" split at ":" gives "a" and " b: c".
  const std::size_t at = text.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>{std::string(text.substr(0, at)), std::string(text.substr(at + sep.size()))};
}

// Gives at least one element, an empty one for empty text. The separator must not be empty, or
// start would never advance and the loop would not end.
std::vector<std::string> splitAll(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(text.substr(start));
  return out;
}

std::size_t leadingWhitespace(std::string_view line) {
  const std::size_t first = line.find_first_not_of(common::text_parts::kWhitespace);
  return first == std::string_view::npos ? line.size() : first;
}

/// Pops the indentation stack and the key path while `depth` is not deeper
/// than the stack's top.
void unwind(std::vector<long>& stack, std::vector<std::string>& path, long depth) {
  // Equal depth pops as well, so a sibling replaces its predecessor. The callers seed the stack
  // with -1, which no real depth reaches, so it stays one longer than the path. With stack {-1, 0,
  // 4} and path {A, B}, depth 4 leaves {-1, 0} and {A}.
  while (!stack.empty() && depth <= stack.back()) {
    stack.pop_back();
    if (!path.empty()) path.pop_back();
  }
}

/// A filter of an alternative: the attribute tested and its chain.
struct Filter {
  std::string attribute;
  std::string chain;
};

struct Alternative {
  std::string path;
  std::optional<Filter> filter;
};

// "Disks:size.a.b" gives path "Disks", attribute "size" and chain "a.b". Without a "." after the
// colon there is no filter, and the text behind the colon is dropped.
Alternative readAlternative(const std::string& text) {
  Alternative alt;
  const auto parts = splitFirst(text, ":");
  if (!parts) {
    alt.path = text;
    return alt;
  }
  alt.path = parts->first;
  if (const auto filter = splitFirst(parts->second, ".")) alt.filter = Filter{filter->first, filter->second};
  return alt;
}

// Only none and empty text count as empty here, so a number 0 is a valid answer and ends the
// search through the alternatives.
bool textEmpty(const Value& v) { return v.isNone() || (v.isText() && v.str().empty()); }

/// The value of one `OSX` attribute text on a device map.
Value attributeValue(const std::string& cls, const Map& device, const std::string& osxText) {
  Value result;
  // Alternatives are tried from left to right until one gives a non-empty result. For
  // "size.f||name", chain f runs on the value of size, and name is read only if that comes out
  // empty. If all are empty, the last result is returned.
  for (const std::string& alternative : splitAll(osxText, "||")) {
    const std::string stripped = trim(alternative);
    const auto parts = splitFirst(stripped, ".");
    const std::string keyPath = parts ? parts->first : stripped;
    const Value value = get_tree_value(device, keyPath);
    if (parts) {
      const std::string& chain = parts->second;
      const std::string shown = fmt::format("{}.{}", value.str(), chain);
      logger().debug(fmt::format("Eval: {}", shown));
      try {
        result = value_ops::applyChain(chain, value);
      } catch (const std::exception& e) {
        logger().warning(fmt::format("Class {}: Failed to excecute '{}': {}", cls, shown, system_log::errorText(e)));
        // A failing chain counts as an empty result, so the next alternative still gets its turn.
        result = Value("");
      }
    } else {
      result = value;
    }
    if (!textEmpty(result)) break;
  }
  return result;
}

struct Trees {
  Map profiler, sysctl, ioreg;
};

/// The devices of one class source text.
List classDevices(const std::string& cls, const List& values, const std::string& source, const Trees& trees) {
  const auto split = splitFirst(source, "]");
  if (!split) throw ValueError(fmt::format("Bad OSX class source '{}' of class '{}': no ']'", source, cls));
  // For "[profiler]A|B" the part before "]" is "[profiler"; dropping its first character leaves
  // the command name. An unknown command yields an empty list, while a missing "]" throws.
  const std::string command = split->first.empty() ? std::string() : split->first.substr(1);
  const Map* tree = command == "profiler" ? &trees.profiler
                    : command == "ioreg"  ? &trees.ioreg
                    : command == "sysctl" ? &trees.sysctl
                                          : nullptr;
  List devices;
  if (!tree) return devices;
  // Unlike the "||" of attribute texts, these alternatives add up: devices from each matching
  // section go into the same list.
  for (const std::string& text : splitAll(split->second, "|")) {
    const Alternative alt = readAlternative(text);
    Value data;
    // Wrapping the section under its own path makes the whole sysctl section one device in the
    // loop below. For the other tools, each map inside the section is a device.
    if (command == "sysctl")
      data = Value(Map{{Key(alt.path), get_tree_value(*tree, alt.path)}});
    else
      data = get_tree_value(*tree, alt.path);
    if (value_ops::isEmptyValue(data) || (data.isMap() && data.asMap().empty())) continue;
    // A plain value ends the search with the devices found so far, whereas an empty section only
    // moves on to the next alternative.
    if (!data.isMap()) return devices;
    for (const auto& [key, entry] : data.asMap()) {
      if (!entry.isMap()) continue;
      logger().debug(fmt::format("found device {} for singleclass {}", key.str(), alt.path));
      const Map& source = entry.asMap();
      if (alt.filter) {
        const Value* tested = source.find(alt.filter->attribute);
        // The filter rejects a device only if the attribute is present, non-empty and the chain
        // gives a false result. A device lacking the attribute is kept.
        if (tested && !value_ops::isEmptyValue(*tested) &&
            !value_ops::isTrue(value_ops::applyChain(alt.filter->chain, Value(tested->str()))))
          continue;
      }
      Map device;
      for (const Value& item : values) {
        if (!item.isMap()) continue;
        const Value* osx = item.asMap().find("OSX");
        if (!osx || value_ops::isEmptyValue(*osx)) continue;
        const std::string name = common::forceString(item.asMap().get("Zuvo", Value("")));
        device.set(name, attributeValue(cls, source, common::forceString(*osx)));
      }
      // Set after the configured values, so these two win if a value has the same name.
      device.set("state", Value("1"));
      device.set("type", Value("AuditHardwareOnHost"));
      devices.push_back(Value(std::move(device)));
    }
  }
  return devices;
}

}  // namespace

// Missing sections are created on the way down, and an existing value under the final key is
// replaced. A plain value in the middle of the path throws instead: once "a" holds 2, storing
// "a.b" fails rather than losing the 2.
void set_tree_value(Map& tree, const std::vector<std::string>& path, const std::string& key, Value value) {
  Map* node = &tree;
  std::string walked;
  for (const std::string& step : path) {
    walked += walked.empty() ? step : std::string(HIERARCHY_SEPARATOR) + step;
    Value* next = node->find(step);
    if (!next) {
      node->set(step, Value(Map{}));
      // Looked up again because the walk must continue in the map held by the tree, not in the
      // temporary passed to set.
      next = node->find(step);
    } else if (!next->isMap()) {
      throw ValueError(fmt::format("Cannot store '{}': '{}' holds a value, not a section", key, walked));
    }
    node = &next->asMap();
  }
  node->set(key, std::move(value));
}

// Returns a copy, or none when a step is missing or the path goes on below a plain value.
Value get_tree_value(const Map& tree, std::string_view keys) {
  const Map* node = &tree;
  const Value* found = nullptr;
  for (const std::string& key : splitAll(keys, HIERARCHY_SEPARATOR)) {
    if (!node) return Value();
    found = node->find(key);
    if (!found) return Value();
    node = found->isMap() ? &found->asMap() : nullptr;
  }
  return found ? *found : Value();
}

Map parse_profiler_output(const std::vector<std::string>& lines) {
  Map tree;
  std::vector<std::string> path;
  std::vector<long> stack{-1};
  for (const std::string& line : lines) {
    const long indent = static_cast<long>(leadingWhitespace(line));
    const auto parts = splitFirst(line, ":");
    if (!parts) continue;
    const std::string key = trim(parts->first);
    const std::string value = trim(parts->second);
    // Must run before the line is used, so that a value or heading at the same or a smaller indent
    // no longer lands in the section before it.
    unwind(stack, path, indent);
    // A key without a value opens a section. With "Hardware:" at indent 0, "Overview:" at 4 and
    // "Model: X" at 6, Model is stored under Hardware, Overview. The section enters the tree only
    // when a value is stored beneath it.
    if (value.empty()) {
      stack.push_back(indent);
      path.push_back(key);
      continue;
    }
    set_tree_value(tree, path, key, removeUnit(Value(trim(value, ","))));
  }
  return tree;
}

Map parse_sysctl_output(const std::vector<std::string>& lines) {
  Map tree;
  for (const std::string& line : lines) {
    const auto parts = splitFirst(line, ":");
    // A line without a colon ends the parse here, while the other two parsers skip lines they
    // cannot split.
    if (!parts) throw ValueError(fmt::format("sysctl output line without ':': '{}'", line));
    std::vector<std::string> path = common::text_parts::split(parts->first, '.');
    // The last dotted part is the key and the rest the sections: "hw.cache.size: 64" stores "64"
    // as size under hw, cache. The value stays text, with no unit removed.
    const std::string key = path.back();
    path.pop_back();
    set_tree_value(tree, path, key, Value(trim(parts->second)));
  }
  return tree;
}

Map parse_ioreg_output(const std::vector<std::string>& lines) {
  Map tree;
  std::vector<std::string> path;
  std::vector<long> stack{-1};
  for (const std::string& raw : lines) {
    const std::string line = trim(raw);
    // Skips lines that open or close a braced block, and also one-line properties whose value ends
    // in a brace.
    if (line.ends_with('{') || line.ends_with('}')) continue;
    const std::size_t node = line.find("+-o ");
    if (node == std::string::npos) {
      const auto parts = splitFirst(line, "=");
      if (!parts) continue;
      // Properties do not move the path, so they belong to the node line read most recently.
      set_tree_value(tree, path, trim(parts->first), removeUnit(Value(trim(parts->second))));
      continue;
    }
    const long depth = static_cast<long>(node);
    unwind(stack, path, depth);
    stack.push_back(depth);
    // Skipping three characters leaves the blank after "+-o", which trim removes later. "+-o disk0
    // <class X>" is cut at "<" and becomes "disk0".
    std::string name = line.substr(node + 3);
    if (const std::size_t lt = name.find('<'); lt != std::string::npos) name.resize(lt);
    if (const std::size_t eq = name.find('='); eq != std::string::npos) name.resize(eq);
    path.push_back(trim(name));
  }
  return tree;
}

Map hardwareInventory(const Value& config, ProgressSubject*) {
  // Returns before any tool is started, and the empty map lacks even SCANPROPERTIES.
  if (config.isNone() || (config.isList() && config.asList().empty())) {
    logger().error("hardwareInventory: no config given");
    return Map{};
  }
  std::vector<std::string> profilerCommand{"system_profiler"};
  for (const auto& type : profilerDataTypes()) profilerCommand.push_back(type);
  Trees trees;
  trees.profiler = parse_profiler_output(toolLines(std::move(profilerCommand)));
  trees.sysctl = parse_sysctl_output(toolLines({"sysctl", "-a"}));
  trees.ioreg = parse_ioreg_output(toolLines({"ioreg", "-l"}));

  Map inventory;
  for (const Value& entry : common::forceList(config)) {
    if (!entry.isMap()) continue;
    const Value* cls = entry.asMap().find("Class");
    if (!cls || !cls->isMap()) continue;
    const Value* zuvo = cls->asMap().find("Zuvo");
    const Value* osx = cls->asMap().find("OSX");
    if (!zuvo || !osx || value_ops::isEmptyValue(*zuvo) || value_ops::isEmptyValue(*osx)) continue;
    const std::string name = common::forceString(*zuvo);
    const std::string source = common::forceString(*osx);
    logger().info(fmt::format("Processing class '{}' : '{}'", name, source));
    const Value* values = entry.asMap().find("Values");
    // Without a Values list the class is still processed; its devices then carry just state and
    // type.
    const List valueList = values && values->isList() ? values->asList() : List{};
    inventory.set(name, Value(List{}));
    // A later entry with the same class name replaces the earlier list instead of extending it. An
    // exception from classDevices is not caught here and ends the whole inventory.
    inventory.set(name, Value(classDevices(name, valueList, source, trees)));
  }
  // Wrapped as a list holding one map, the same shape as the device classes.
  inventory.set("SCANPROPERTIES", Value(List{Value(Map{{"scantime", Value(common::timestamp())}})}));
  return inventory;
}

}  // namespace zuvo::legacy::Darwin
