// The Linux hardware collector: runs the tools, builds the tables of one run
// and maps them class by class. The mapping rules for the lshw document,
// the DMI and codec tables and the USB table live side by side here because
// they share the run's state (the tables and, per class, how many devices
// its lshw part found).
#include "zuvo_legacy/System/linux_hardware.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "zuvo_legacy/System/execute.hpp"
#include "zuvo_legacy/System/hardware_config.hpp"
#include "zuvo_legacy/System/linux_hardware_tables.hpp"
#include "zuvo_legacy/System/lshw_document.hpp"
#include "zuvo_legacy/System/system_log.hpp"
#include "zuvo_legacy/System/value_operations.hpp"
#include "zuvocommon/exceptions.hpp"
#include "zuvocommon/system/text_parts.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/regex.hpp"

namespace zuvo::legacy {

namespace {

using common::Regex;
using common::text_parts::split;
using common::text_parts::trim;
using hardware_config::className;
using hardware_config::textOf;
using hardware_config::valueEntries;
using lshw::XmlNode;
using system_log::logger;
using value_ops::isEmptyValue;

// Applies to each tool separately, so the four runs of one inventory may together be allowed 1200
// seconds.
constexpr int kToolTimeoutSeconds = 300;

/// Runs one tool as an argument vector, standard error discarded.
std::vector<std::string> runTool(std::vector<std::string> argv, bool cLocale) {
  ExecuteOptions options;
  // Without a shell each argument reaches the tool as it stands, so nothing needs quoting.
  options.shell = false;
  options.captureStderr = false;
  options.timeout = kToolTimeoutSeconds;
  options.env = get_subprocess_environment(std::nullopt, cLocale, true);
  List cmd;
  for (auto& arg : argv) cmd.push_back(Value(std::move(arg)));
  return execute(Value(std::move(cmd)), options);
}

/// Splits at the first `sep`: (before, after), after absent without one.
std::pair<std::string, std::optional<std::string>> splitFirst(const std::string& text, char sep) {
  const std::size_t at = text.find(sep);
  // An absent second part differs from an empty one: "a" gives no second part, "a." gives an empty
  // one, and "a.b.c" gives "a" and "b.c".
  if (at == std::string::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

/// Pieces of `text` between every occurrence of `sep`.
std::vector<std::string> splitAt(const std::string& text, std::string_view sep) {
  // Empty pieces are kept: "a||b" split at "|" gives "a", "" and "b", and an empty text gives one
  // empty piece. `sep` must not be empty, or the loop would not advance.
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(text.substr(start));
  return out;
}

/// Applies `chain` to `value`, logging "Eval: ..." first.
Value evaluate(const std::string& shown, const std::string& chain, const Value& value) {
  logger().debug(fmt::format("Eval: {}.{}", shown, chain));
  return value_ops::applyChain(chain, value);
}

void logChainFailure(const std::string& shown, const std::string& chain, const std::exception& e) {
  logger().error(fmt::format("Failed to excecute '{}.{}': {}", shown, chain, system_log::errorText(e)));
}

/// A value entry that names a `Linux` path: the attribute and the path text.
struct LinuxValue {
  std::string attribute;
  std::string path;
};

std::vector<LinuxValue> linuxValues(const List& values) {
  std::vector<LinuxValue> out;
  for (const Value& entry : values) {
    // Entries that are not maps, or that lack the attribute name or the Linux path, are dropped
    // here, so the parts below need not check for them.
    if (!entry.isMap()) continue;
    LinuxValue item{textOf(entry.asMap(), "Zuvo"), textOf(entry.asMap(), "Linux")};
    if (!item.attribute.empty() && !item.path.empty()) out.push_back(std::move(item));
  }
  return out;
}

/// The tables of one run and the inventory being built.
class Mapper {
 public:
  Mapper(XmlNode document, Map pci, Map codecs, Map usb, Map dmi)
      : document_(std::move(document)), pci_(std::move(pci)), codecs_(std::move(codecs)), usb_(std::move(usb)),
        dmi_(std::move(dmi)), nodes_(lshw::nodeElements(document_)) {}

  void mapClass(const std::string& cls, const std::string& partsText, const List& values);
  // Moves the inventory out, so this must be the last call on the mapper.
  Map take() { return std::move(inventory_); }

 private:
  List& devices(const std::string& cls) {
    // Creates the class with an empty list on first use, so a class whose tool found nothing still
    // appears in the result.
    Value& list = inventory_[cls];
    if (!list.isList()) list = Value(List{});
    return list.asList();
  }
  std::size_t lshwPart(const std::string& cls, const std::string& text, bool hasValues,
                       const std::vector<LinuxValue>& values);
  std::vector<XmlNode*> lshwAlternative(const std::string& alternative);
  bool passesFilter(const XmlNode& candidate, const std::string& name, const std::string& chain) const;
  void addPciDetails(XmlNode& candidate) const;
  Value lshwValue(XmlNode& device, const std::string& path) const;
  void dmiPart(const std::string& cls, const std::string& text, const std::vector<LinuxValue>& values,
               bool oneLshwDevice);
  void hdaudioPart(const std::string& cls, const std::vector<LinuxValue>& values);
  void usbPart(const std::string& cls, const std::vector<LinuxValue>& values);

  // Must stay declared before nodes_: members are initialised in this order, and nodes_ is
  // collected from document_, not from the constructor's argument.
  XmlNode document_;
  Map pci_, codecs_, usb_, dmi_;
  std::vector<XmlNode*> nodes_;
  Map inventory_;
};

void Mapper::mapClass(const std::string& cls, const std::string& partsText, const List& values) {
  std::vector<std::string> parts = split(partsText, ';');
  // Descending order runs [lsusb], [lshw], [hdaudio], [dmidecode], whatever order the
  // configuration uses. dmiPart() needs the count from [lshw], so that must come first. The USB
  // and codec parts store a new list for the class, while the other two append to the one they
  // find; so [hdaudio] drops what [lshw] collected, but [lshw] adds to what [lsusb] stored.
  std::sort(parts.begin(), parts.end(), std::greater<>());
  // Stays absent when the class has no [lshw] part; the comparison with 1 is then false and each
  // DMI record becomes a device of its own.
  std::optional<std::size_t> lshwFound;
  const std::vector<LinuxValue> paths = linuxValues(values);
  for (const std::string& part : parts) {
    logger().debug(fmt::format("Processing class '{}' : '{}'", cls, part));
    if (part.starts_with("[lshw]")) {
      // 6 is the length of "[lshw]", as 11 below is that of "[dmidecode]"; what follows the tag is
      // the selection text.
      lshwFound = lshwPart(cls, part.substr(6), !values.empty(), paths);
    } else if (part.starts_with("[dmidecode]")) {
      dmiPart(cls, part.substr(11), paths, lshwFound == 1u);
    } else if (part.starts_with("[hdaudio]")) {
      hdaudioPart(cls, paths);
    } else if (part.starts_with("[lsusb]")) {
      usbPart(cls, paths);
    }
  }
}

// ---- [lshw] ----

std::size_t Mapper::lshwPart(const std::string& cls, const std::string& text, bool hasValues,
                             const std::vector<LinuxValue>& values) {
  std::vector<XmlNode*> found;
  for (const std::string& alternative : splitAt(text, "|")) {
    std::vector<XmlNode*> selected = lshwAlternative(alternative);
    found.insert(found.end(), selected.begin(), selected.end());
  }
  List& list = devices(cls);
  for (XmlNode* device : found) {
    list.push_back(Value(Map{}));
    // With no value entries configured, one empty map records that the class is present. The
    // returned count still covers every node found.
    if (!hasValues) break;
    for (const auto& [attribute, linuxPath] : values) {
      // Alternatives are tried from left to right until one gives a non-empty value. If none does,
      // the last empty result stays, so the attribute is set either way.
      for (const std::string& path : splitAt(linuxPath, "||")) {
        Value value = lshwValue(*device, trim(path));
        const bool done = !isEmptyValue(value);
        list.back().asMap().set(attribute, std::move(value));
        if (done) break;
      }
    }
  }
  return found.size();
}

std::vector<XmlNode*> Mapper::lshwAlternative(const std::string& alternative) {
  // The form is class:id:filter, the last two optional. "network:^net:link" gives the class
  // pattern "network", the id pattern "^net" and the filter "link"; further colons stay in the
  // filter.
  const auto [classText, rest] = splitFirst(alternative, ':');
  std::optional<std::string> idPattern, filter;
  if (rest) std::tie(idPattern, filter) = splitFirst(*rest, ':');
  const Regex classPattern(classText);
  std::vector<XmlNode*> candidates;
  for (XmlNode* node : nodes_) {
    if (!classPattern.matches(node->attribute("class"))) continue;
    candidates.push_back(node);
    // The plain text "system" stands for the first matching node only, so nested nodes of that
    // class do not become devices.
    if (classText == "system") break;
  }
  // Done before the filter is applied, so filters and value paths can also use the fields taken
  // from lspci.
  for (XmlNode* candidate : candidates) addPciDetails(*candidate);
  if (!idPattern || idPattern->empty()) return candidates;

  const Regex id(*idPattern);
  std::string filterName, filterChain;
  // The filter is a name and a chain, split at the first dot. A filter without a dot runs with an
  // empty chain.
  if (filter) {
    auto [name, chain] = splitFirst(*filter, '.');
    filterName = name;
    filterChain = chain.value_or("");
  }
  std::vector<XmlNode*> selected;
  for (XmlNode* candidate : candidates)
    if (id.matches(candidate->attribute("id")) && (!filter || passesFilter(*candidate, filterName, filterChain)))
      selected.push_back(candidate);
  // Without a filter the id pattern may also match the class. A node that matches both ways is
  // selected twice and counts twice; equal entries are merged at the end of the run.
  if (!filter)
    for (XmlNode* candidate : candidates)
      if (id.matches(candidate->attribute("class"))) selected.push_back(candidate);
  return selected;
}

bool Mapper::passesFilter(const XmlNode& candidate, const std::string& name, const std::string& chain) const {
  const std::string own = candidate.attribute(name);
  // A non-empty attribute on the node itself decides alone; the children are consulted only when
  // it is missing or empty.
  if (!own.empty()) return value_ops::isTrue(value_ops::applyChain(chain, Value(own)));
  // One child is enough: either an element of that name whose text satisfies the chain, or an
  // element that carries an attribute of that name. Only a chain failing on a child's attribute is
  // caught; a failure on the node's own attribute or on a child's text ends the inventory with
  // that exception.
  for (const XmlNode& child : candidate.children) {
    if (!child.isElement()) continue;
    if (child.name == name && !child.children.empty() &&
        value_ops::isTrue(value_ops::applyChain(chain, Value(trim(child.firstText())))))
      return true;
    const std::string attribute = child.attribute(name);
    if (attribute.empty()) continue;
    try {
      if (value_ops::isTrue(value_ops::applyChain(chain, Value(attribute)))) return true;
    } catch (const std::exception&) {
      // A chain that fails on a child's attribute counts as false.
    }
  }
  return false;
}

void Mapper::addPciDetails(XmlNode& candidate) const {
  if (candidate.children.empty()) return;
  auto businfo = std::find_if(candidate.children.begin(), candidate.children.end(),
                              [](const XmlNode& c) { return c.isElement() && c.name == "businfo"; });
  if (businfo == candidate.children.end()) return;
  const std::string text = trim(businfo->firstText());
  if (!text.starts_with("pci@")) return;
  std::string busId = text.substr(4);
  // The table is looked up without the default domain: "pci@0000:00:1f.2" becomes "00:1f.2". Any
  // other domain stays in the key.
  if (busId.starts_with("0000:")) busId.erase(0, 5);
  const Value* record = pci_.find(busId);
  if (!record || !record->isMap()) return;
  // The fields become child elements, so they are found in the same way as those lshw wrote
  // itself.
  for (const auto& [field, value] : record->asMap()) candidate.appendTextElement(field, value.str());
}

Value Mapper::lshwValue(XmlNode& device, const std::string& path) const {
  std::optional<std::string> chain;
  std::vector<std::string> names;
  // Each step may carry a chain after its first dot, but only the last chain is kept, and it is
  // applied to the final text. "configuration/driver" has two steps and no chain.
  for (const std::string& part : split(path, '/')) {
    auto [name, partChain] = splitFirst(part, '.');
    names.push_back(name);
    if (partChain) chain = partChain;
  }
  std::vector<XmlNode*> elements{&device};
  for (const std::string& name : names) {
    std::vector<XmlNode*> collected;
    // An id is compared up to its colon, so "bank" finds both "bank:0" and "bank:1". The class is
    // tried only while this step has collected nothing, so a match by name or id takes precedence
    // over one by class in the elements that follow.
    for (XmlNode* element : elements) {
      for (XmlNode& child : element->children)
        if (child.isElement() && (child.name == name || splitFirst(child.attribute("id"), ':').first == name))
          collected.push_back(&child);
      if (collected.empty())
        for (XmlNode& child : element->children)
          if (child.isElement() && child.attribute("class") == name) collected.push_back(&child);
    }
    // A missing step does not make the lookup fail: it goes on with the elements reached so far.
    // This is how a path such as "id", which names no child, still reads the attribute of the
    // device itself.
    if (collected.empty()) {
      logger().warning(fmt::format("Attribute part '{}' not found", name));
      break;
    }
    elements = std::move(collected);
  }
  std::string value;
  // Each element offers the attribute named by the whole path, then its "value" attribute, then
  // its leading text. A node <setting id="driver" value="e1000e"/> thus gives "e1000e". With
  // several elements the last one that has a text wins.
  for (const XmlNode* element : elements) {
    if (std::string own = trim(element->attribute(path)); !own.empty()) {
      value = own;
    } else if (std::string v = trim(element->attribute("value")); !v.empty()) {
      value = v;
    } else if (!element->children.empty() && element->children.front().isText()) {
      value = trim(element->children.front().text);
    }
  }
  // A chain is not run on an empty text. If it fails on a real one, the failure is logged and the
  // unconverted text is returned.
  if (!chain || value.empty()) return Value(value);
  try {
    return evaluate(value, *chain, Value(value));
  } catch (const std::exception& e) {
    logChainFailure(value, *chain, e);
    return Value(value);
  }
}

// ---- [dmidecode] ----

void Mapper::dmiPart(const std::string& cls, const std::string& text, const std::vector<LinuxValue>& values,
                     bool oneLshwDevice) {
  // Takes the list that earlier parts may have filled, so DMI records are added to it or merged
  // into it.
  List& list = devices(cls);
  for (const std::string& alternative : splitAt(text, "|")) {
    const auto [type, filter] = splitFirst(alternative, ':');
    std::optional<std::pair<std::string, std::string>> optionFilter;
    // A filter counts only in the form option.chain; one without a dot is ignored, and every
    // record of the type is used.
    if (filter && filter->find('.') != std::string::npos) {
      auto [option, chain] = splitFirst(*filter, '.');
      optionFilter.emplace(option, *chain);
    }
    const Value* records = dmi_.find(type);
    if (!records || !records->isList()) continue;
    for (const Value& recordValue : records->asList()) {
      const Map& record = recordValue.asMap();
      if (optionFilter) {
        // A record that lacks the option, or has it empty, passes the filter. Only a value for
        // which the chain is false shuts the record out.
        const Value v = record.get(optionFilter->first, Value());
        if (!isEmptyValue(v) && !value_ops::isTrue(value_ops::applyChain(optionFilter->second, Value(v.str()))))
          continue;
      }
      Map device;
      for (const auto& [attribute, linuxPath] : values) {
        for (const std::string& alternativePath : splitAt(linuxPath, "||")) {
          const auto [option, chain] = splitFirst(trim(alternativePath), '.');
          // Non-empty only when an earlier value entry filled the same attribute. A chain that
          // succeeds then overwrites it, while a plain option, or a chain that fails, leaves it as
          // it was.
          const Value current = device.get(attribute, Value());
          if (chain) {
            // A missing option is given to the chain as an empty text instead of a null value.
            const Value base = record.get(option, Value(""));
            try {
              device.set(attribute, evaluate(base.str(), *chain, base));
            } catch (const std::exception& e) {
              logChainFailure(base.str(), *chain, e);
              if (isEmptyValue(current)) device.set(attribute, Value(""));
            }
          } else if (isEmptyValue(current)) {
            device.set(attribute, record.get(option, Value()));
          }
          if (!isEmptyValue(device.get(attribute, Value()))) break;
        }
      }
      // With exactly one lshw device the records describe that same device, so their values go
      // into the first entry of the list instead of new ones. A system node from lshw and one
      // matching DMI record thus give one map. Non-empty DMI values replace those of lshw, and
      // empty ones are skipped, so they cannot erase anything.
      if (oneLshwDevice && !list.empty()) {
        Value& first = list.front();
        if (!first.isMap()) first = Value(Map{});
        for (const auto& [attribute, value] : device)
          if (!isEmptyValue(value)) first.asMap().set(attribute, value);
      } else {
        list.push_back(Value(std::move(device)));
      }
    }
  }
}

// ---- [hdaudio] ----

void Mapper::hdaudioPart(const std::string& cls, const std::vector<LinuxValue>& values) {
  List list;
  for (const auto& [key, codec] : codecs_) {
    Map device;
    // The path is used as a plain key here, with neither a chain nor "||" alternatives. A field
    // the codec lacks leaves the attribute out, whereas usbPart() stores an empty text.
    for (const auto& [attribute, field] : values)
      if (const Value* found = codec.asMap().find(field)) device.set(attribute, *found);
    list.push_back(Value(std::move(device)));
  }
  inventory_.set(cls, Value(std::move(list)));
}

// ---- [lsusb] ----

/// The value of one lsusb key path ("device/idVendor", "interface/bInterfaceClass.split()[0]").
Value usbValue(const Value& record, const std::string& path) {
  // Walks down one key per step, running a step's chain before the next key is looked up. A
  // missing key is logged and gives an empty text, not an exception.
  Value value = record;
  for (const std::string& part : split(path, '/')) {
    const auto [key, chain] = splitFirst(part, '.');
    const Value* next = value.isMap() ? value.asMap().find(key) : nullptr;
    if (!next) {
      logger().error(fmt::format("Key '{}' not found", key));
      return Value("");
    }
    value = *next;
    // A list is joined into one text before the chain sees it: the items "8" and "3" become "8,
    // 3". The joined value is no longer a map, so a further step finds no key in it.
    if (value.isList()) {
      std::string joined;
      const List& items = value.asList();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Only texts can be joined. usbPart() catches this exception, so it costs one attribute
        // and not the whole inventory.
        if (!items[i].isText())
          throw TypeError(fmt::format("sequence item {}: expected str instance, {} found", i, items[i].kindName()));
        if (i) joined += ", ";
        joined += items[i].asText();
      }
      value = Value(joined);
    }
    if (chain) value = value_ops::applyChain(*chain, value);
  }
  return value;
}

void Mapper::usbPart(const std::string& cls, const std::vector<LinuxValue>& values) {
  List list;
  for (const auto& [key, record] : usb_) {
    Map device;
    for (const auto& [attribute, linuxPath] : values) {
      Value value;
      // Guarded for each attribute separately, so one failing path leaves the device and its other
      // attributes in place.
      try {
        value = usbValue(record, linuxPath);
      } catch (const std::exception& e) {
        logger().warning(system_log::errorText(e));
        value = Value("");
      }
      device.set(attribute, std::move(value));
    }
    list.push_back(Value(std::move(device)));
  }
  inventory_.set(cls, Value(std::move(list)));
}

/// Keeps the first of equal device maps, in order.
void removeDuplicates(List& devices) {
  // Each device is compared with those already kept. Devices without any data are equal too, so
  // several empty maps shrink to one.
  List kept;
  for (Value& device : devices)
    if (std::find(kept.begin(), kept.end(), device) == kept.end()) kept.push_back(std::move(device));
  devices = std::move(kept);
}

Map readUsb() {
  // Declared outside the try block because a failing lsusb is only logged; the inventory then goes
  // on with what the table holds.
  Map table;
  try {
    linux_hardware::readUsbTable(runTool({"lsusb", "-v"}, false), table);
  } catch (const std::exception& e) {
    logger().error(system_log::errorText(e));
  }
  return table;
}

}  // namespace

Map linuxHardwareInventory(const Value& config) {
  // Returns before any tool is started, and without the SCANPROPERTIES entry that a completed run
  // has.
  if (hardware_config::emptyConfig(config)) {
    logger().error("hardwareInventory: no config given");
    return Map{};
  }
  using namespace linux_hardware;
  // An exception from lshw, lspci or dmidecode goes to the caller; only lsusb may fail without
  // ending the run.
  XmlNode document = lshw::parseDocument(lshw::cleanOutput(runTool({"lshw", "-xml"}, true)));
  Map pci = readPciTable(runTool({"lspci", "-vn"}, false));
  Map codecs = readSoundCodecs();
  Map usb = readUsb();
  Map dmi = readDmiTable(runTool({"dmidecode"}, false));

  Mapper mapper(std::move(document), std::move(pci), std::move(codecs), std::move(usb), std::move(dmi));
  const List entries = common::forceList(config);
  for (const Value& entry : entries) {
    const std::optional<std::string> cls = className(entry);
    if (!cls) continue;
    const std::string partsText = textOf(entry.asMap().at("Class").asMap(), "Linux");
    // A class with no Linux text is skipped altogether and gets no entry in the result, not even
    // an empty list.
    if (partsText.empty()) continue;
    mapper.mapClass(*cls, partsText, valueEntries(entry));
  }
  Map inventory = mapper.take();
  // Runs after all entries are mapped, because several entries may name the same class and share
  // its list. Visiting such a list a second time finds nothing more to remove.
  for (const Value& entry : entries) {
    const std::optional<std::string> cls = className(entry);
    if (!cls) continue;
    Value* list = inventory.find(*cls);
    if (list && list->isList() && !list->asList().empty()) removeDuplicates(list->asList());
  }
  // Stored as a list holding one map, the shape the other classes have, so readers can treat it
  // alike. The time is taken after the mapping, so it marks the end of the scan.
  inventory.set("SCANPROPERTIES",
                Value(List{Value(Map{{"scantime", Value(common::timestamp(
                                                      static_cast<std::int64_t>(common::unix_timestamp())))}})}));
  logger().debug(fmt::format("Result of hardware inventory: {}", Value(inventory).str()));
  return inventory;
}

}  // namespace zuvo::legacy
