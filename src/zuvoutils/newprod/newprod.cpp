/*
 * Runs an interactive wizard that asks for the data of a new product and writes its source
 * directory. The data collects in one product object: getProduct fills it from forms, later steps
 * read its id and versions, and writeMaintainerInfo adds the changelog and writes the control
 * file. Each form goes through runForm, which repeats until the setters accept the answers.
 * runWizard fixes the order, because the directories must exist before the scripts and control
 * file, and the dependencies and properties before the control file. newprod_main wraps it with
 * argument parsing and closing the UI, and main turns the outcome into an exit code.
 */
#include "zuvoutils/newprod/newprod.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>

#include <fmt/format.h>

#include "zuvo_legacy/System/file_tree.hpp"
#include "zuvo_legacy/UI/ui.hpp"
#include "zuvo_legacy/Util/File/changelog_file.hpp"
#include "zuvocommon/config/permissions.hpp"
#include "zuvocommon/logging/config.hpp"
#include "zuvocommon/logging/logger.hpp"
#include "zuvocommon/package/package.hpp"
#include "zuvocommon/system/clock.hpp"
#include "zuvocommon/system/process_state.hpp"
#include "zuvocommon/system/replace_file.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/i18n.hpp"
#include "zuvocommon/utils/pytext.hpp"
#include "zuvoutils/dispatcher.hpp"
#include "zuvoutils/options.hpp"
#include "zuvoutils/version.hpp"

namespace zuvo::utils::newprod {

namespace fs = std::filesystem;
namespace logging = common::logging;
using common::BaseObject;
using common::ObjectHandle;
using legacy::UI;

namespace {

const logging::Logger& logger() { return logging::get_logger("zuvo.newprod"); }

std::string tr(std::string_view message) { return common::i18n::translate(common::i18n::UTILS_DOMAIN, message); }

// The translated message with its "%s" replaced by `value`.
std::string trWith(std::string_view message, const std::string& value) {
  // Only the first "%s" is replaced. A translation without one is returned unchanged, so the value
  // then does not appear in the text.
  std::string text = tr(message);
  if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, value);
  return text;
}

std::string trimmed(std::string_view s) { return common::pytext::strip(s); }

// A value as a form field shows it.
std::string shown(const Value& value) {
  // An unset value and an empty text look the same in a form. Booleans become "True" or "False",
  // words that are handed to forceBool when the form is answered.
  if (value.isNone()) return {};
  if (value.isText()) return std::string(value.asText());
  if (value.isBool()) return value.asBool() ? "True" : "False";
  return value.str();
}

// Applies form fields one by one; only the first failure's text counts.
class Applier {
 public:
  // A failing setter does not stop the ones after it: the exception is swallowed here and the next
  // field is still applied. One bad answer therefore does not cost the user the good ones in the
  // same form.
  template <class F>
  void operator()(std::string_view error, F&& apply) {
    try {
      apply();
    } catch (const std::exception&) {
      fail(error);
    }
  }
  void fail(std::string_view error) {
    // A later failure is ignored once a text is held, so the user sees the error of the topmost
    // bad field.
    if (error_.empty()) error_ = tr(error);
  }
  void failTranslated(std::string text) {
    if (error_.empty()) error_ = std::move(text);
  }
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

// The label is the untranslated text, which runForm translates when it builds the entries. The
// title and help of a Form, in contrast, must be translated by the caller.
struct FormField {
  std::string label;
  std::string value;
};

struct Form {
  std::string title;
  std::string help;
  int width = -1;
  int height = -1;
};

// Shows the form until its values apply without error. `fields` gives the
// fields with their current values, `apply` the first error text of the
// answered values ("" when all applied). False when cancelled.
bool runForm(UI& ui, const Form& form, const std::function<std::vector<FormField>()>& fields,
             const std::function<std::string(const std::vector<std::string>&)>& apply) {
  // The fields are asked for again in each round, so the form shows what the object holds now and
  // not what was typed. If "abc" is entered as priority, setPriority is never reached, and the
  // next round shows the former priority beside the newly accepted name.
  for (;;) {
    List entries;
    for (const FormField& field : fields()) entries.push_back(Map{{"name", tr(field.label)}, {"value", field.value}});
    auto answer = ui.getValues(entries, form.width, form.height, form.title, form.help);
    if (!answer) return false;
    std::vector<std::string> values;
    for (const Value& entry : *answer) {
      // An entry that is no map, or that has no value, counts as an empty text. The position is
      // kept, because the apply functions find their fields by index alone.
      const Value* value = entry.isMap() ? entry.asMap().find("value") : nullptr;
      values.push_back(value && !value->isNone() ? shown(*value) : std::string());
    }
    // Pads a short answer with empty texts, so that an apply function may index every field it
    // listed without a bounds check.
    values.resize(entries.size());
    const std::string error = apply(values);
    if (error.empty()) return true;
    ui.showError(error, tr("Bad value"), {}, 50, 5);
  }
}

// Returns its argument so that it can stand inside a setter call. The thrown text is not shown to
// the user, since Applier replaces it with the error of the field. A text of blanks passes, as
// nothing is trimmed here.
std::string requireNonEmpty(const std::string& text) {
  if (text.empty()) throw ValueError("empty value");
  return text;
}

// A whole number; the empty text counts as 0.
std::int64_t wholeNumber(const std::string& text) {
  const std::string t = trimmed(text);
  if (t.empty()) return 0;
  std::int64_t number = 0;
  // from_chars accepts a leading minus but no plus, so the plus is stepped over by hand: "+20"
  // gives 20 and "-20" gives -20.
  const char* begin = t.data() + (t.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(begin, t.data() + t.size(), number);
  // Both tests are needed: ec reports a text without digits or a number too large for 64 bits, and
  // the end pointer catches trailing characters, as in "12a", where from_chars succeeds with 12.
  // The range of the priority is not checked here.
  if (ec != std::errc() || end != t.data() + t.size()) throw ValueError(fmt::format("'{}' is no whole number", text));
  return number;
}

// A script name stays below the client-data directory: no absolute path and
// no ".." component.
std::string scriptName(const std::string& text) {
  std::string name = common::forceFilename(Value(text));
  if (name.empty()) return name;
  // Joining an absolute path with operator/ discards the left side, so clientDataDir / "/tmp/x"
  // would be "/tmp/x" and the file would be created outside the product directory.
  if (name.front() == '/') throw ValueError(fmt::format("Script path '{}' is absolute", name));
  // Compares whole components, so "setup..old" is accepted while "sub/../x" is rejected, even
  // though that one would end up inside the directory again.
  for (const auto& part : fs::path(name))
    if (part == "..") throw ValueError(fmt::format("Script path '{}' leaves the client data directory", name));
  return name;
}

// Turns a cancelled dialog into an exception, so that the nested wizard steps need no return codes
// for it.
void selectOrCancel(bool ok) {
  if (!ok) throw CancelledByUserError();
}

std::string helpLine(std::string_view label, std::string_view description, std::size_t width) {
  std::string line = tr(label);
  // Pads the translated label to a column so that the descriptions line up. With width 18,
  // "Advice:" has 7 characters and gets 11 blanks. The size is counted in bytes, and a label of
  // the full width or more gets no blank at all.
  if (line.size() < width) line.append(width - line.size(), ' ');
  return line + tr(description);
}

std::string productHelp() {
  static const std::pair<const char*, const char*> kRows[] = {
      {"Product id:", "A unique identifier for the product."},
      {"Product name:", "The full name of the product."},
      {"Description:", "A description (use \\n for line breaks)."},
      {"Advice:", "An additional important advice."},
      {"Product version:", "Version defined by software producer."},
      {"Package version:", "Zuvo package version of the product."},
      {"License required:", "Is a license required (0|1)?"},
      {"Priority:",
       "The installation priority class of this product (value between -100 and 100, 0 = neutral)."},
  };
  std::string help;
  for (const auto& [label, description] : kRows) {
    if (!help.empty()) help += "\n";
    help += helpLine(label, description, 18);
  }
  return help;
}

// The attribute is the name under which the product object reads and writes the script. Label,
// error and help are untranslated, and the pointers refer to string literals, so copies of the
// struct stay valid.
struct ScriptField {
  const char* label;
  const char* attribute;
  const char* error;
  const char* help;
};

// Both product types share the first six rows and differ in the last. The order matters:
// getProduct matches answer i to row i.
std::vector<ScriptField> scriptFields(bool netboot) {
  std::vector<ScriptField> fields = {
      {"Setup script", "setupScript", "Setup script is not valid.",
       "Relative path to script for action \"setup\"."},
      {"Uninstall script", "uninstallScript", "Uninstall script is not valid.",
       "Relative path to script for action \"uninstall\"."},
      {"Update script", "updateScript", "Update script is not valid.",
       "Relative path to script for action \"update\"."},
      {"Always script", "alwaysScript", "Always script is not valid.",
       "Relative path to script for action \"always\"."},
      {"Once script", "onceScript", "Once script is not valid.", "Relative path to script for action \"once\"."},
      {"Custom script", "customScript", "Custom script is not valid.",
       "Relative path to script for action \"custom\"."},
  };
  if (netboot)
    fields.push_back({"PXE config template", "pxeConfigTemplate", "PXE config template is not valid.",
                      "path to a custom pxelinux config template."});
  else
    fields.push_back({"User login script", "userLoginScript", "User login script is not valid.",
                      "Relative path to script for user login."});
  return fields;
}

std::string scriptsHelp(const std::vector<ScriptField>& fields) {
  std::string help;
  // Each row starts with a line break, so the help text begins with an empty line. The width of 21
  // leaves one blank after "PXE config template:", which has 20 characters.
  for (const ScriptField& field : fields) help += "\n" + helpLine(std::string(field.label) + ":", field.help, 21);
  return help;
}

// Ties a dependency or property to this product version. The values are read at the time of the
// call, so the product form must be finished before.
Map productIds(const ObjectHandle& product) {
  return Map{{"productId", product->getId()},
             {"productVersion", product->getProductVersion()},
             {"packageVersion", product->getPackageVersion()}};
}

DateTime localNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(common::clock_now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is January 2024.
  // The final 0 stands because time_t is used in whole seconds.
  return DateTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

void writeText(const fs::path& path, const std::string& text) { common::writeFileWhole(path.string(), text); }

// Yields a script of comments only, which does nothing until it is filled in. The purpose has to
// be a single line, since only its start gets the "# " that keeps it a comment.
std::string scriptTemplate(std::string_view name, std::string_view purpose) {
  return fmt::format(
      "#!/bin/bash\n"
      "#\n"
      "# {} script\n"
      "# {}\n"
      "#\n"
      "# The following environment variables can be used to obtain information about the current installation:\n"
      "#   PRODUCT_ID: id of the current product\n"
      "#   PRODUCT_TYPE: type of the current product\n"
      "#   PRODUCT_VERSION: product version\n"
      "#   PACKAGE_VERSION: package version\n"
      "#   CLIENT_DATA_DIR: directory where client data will be installed\n"
      "#\n",
      name, purpose);
}

void makeDirectory(const fs::path& path) {
  // The umask still narrows the mode: with 022 the group loses its write permission. mkdir creates
  // one level and fails on an existing path, so callers must create the parent first and clear
  // away an old directory.
  if (::mkdir(path.c_str(), 02770) != 0) OSError::raiseFromErrno(errno, path.string());
}

}  // namespace

// ---------------------------------------------------------------- product

ObjectHandle getProduct(UI& ui) {
  List types{Map{{"name", "localboot"}, {"selected", true}}, Map{{"name", "netboot"}, {"selected", false}}};
  auto selection = ui.getSelection(types, true, 30, 14, tr("Please select product type"), "");
  selectOrCancel(selection.has_value());
  // An answer with nothing selected counts as localboot; only a cancelled dialog ends the run.
  const bool netboot = !selection->empty() && selection->front() == "netboot";

  // The id and versions given here are starting values: the form below shows them and the user can
  // overwrite them.
  ObjectHandle product = BaseObject::create(netboot ? "NetbootProduct" : "LocalbootProduct",
                                            Map{{"id", "newprod"}, {"productVersion", "1.0"}, {"packageVersion", "1"}});
  product->setDefaults();

  const Form info{tr("product information"), productHelp()};
  selectOrCancel(runForm(
      ui, info,
      [&] {
        // The order of this list is a contract with the apply function below, which reads v[0] as
        // the product id and so on to v[7] as the priority. A field inserted in the middle shifts
        // all later indexes.
        std::vector<FormField> fields = {
            {"Product id", shown(product->getId())},
            {"Product name", shown(product->getName())},
            {"Description", shown(product->getDescription())},
            {"Advice", shown(product->getAdvice())},
            {"Product version", shown(product->getProductVersion())},
            {"Package version", shown(product->getPackageVersion())},
            {"License required", shown(product->getLicenseRequired())},
            {"Priority", shown(product->getPriority())},
        };
        if (netboot) fields.push_back({"PXE config template", shown(product->getPxeConfigTemplate())});
        return fields;
      },
      [&](const std::vector<std::string>& v) {
        Applier apply;
        apply("You have to specify a valid product id.", [&] { product->setId(Value(v[0])); });
        apply("You have to specify a valid product name.", [&] { product->setName(Value(requireNonEmpty(v[1]))); });
        apply("Description is not valid.", [&] { product->setDescription(Value(v[2])); });
        apply("Advice is not valid.", [&] { product->setAdvice(Value(v[3])); });
        apply("You have to specify a valid product version.",
              [&] { product->setProductVersion(Value(requireNonEmpty(v[4]))); });
        apply("You have to specify a valid package version.",
              [&] { product->setPackageVersion(Value(requireNonEmpty(v[5]))); });
        apply("License required must be a boolean value.",
              [&] { product->setLicenseRequired(Value(common::forceBool(Value(v[6])))); });
        apply("Priority has to be an number between -100 and 100",
              [&] { product->setPriority(Value(wholeNumber(v[7]))); });
        return apply.error();
      }));

  const std::vector<ScriptField> scripts = scriptFields(netboot);
  const Form scriptForm{tr("product scripts"), scriptsHelp(scripts)};
  selectOrCancel(runForm(
      ui, scriptForm,
      [&] {
        std::vector<FormField> fields;
        // Reading and writing by attribute name lets one form serve both product types. A script
        // left empty is passed to the setter as an empty text, which createActionScripts later
        // skips.
        for (const ScriptField& field : scripts) fields.push_back({field.label, shown(product->get(field.attribute))});
        return fields;
      },
      [&](const std::vector<std::string>& v) {
        Applier apply;
        for (std::size_t i = 0; i < scripts.size(); ++i)
          apply(scripts[i].error, [&] { product->set(scripts[i].attribute, Value(scriptName(v[i]))); });
        return apply.error();
      }));
  return product;
}

void createActionScripts(const ObjectHandle& product, const fs::path& clientDataDir) {
  static const std::pair<const char*, const char*> kScripts[] = {
      {"setupScript", "setup script"},   {"uninstallScript", "uninstall script"}, {"updateScript", "update script"},
      {"alwaysScript", "always script"}, {"onceScript", "once script"},           {"customScript", "custom script"},
      {"userLoginScript", "user login script"},
  };
  for (const auto& [attribute, what] : kScripts) {
    // An attribute the product does not have is treated like an unset one. This matters for the
    // user login script, which the form offers for localboot products only.
    const Value script = product->has(attribute) ? product->get(attribute) : Value();
    // The name is checked again when it is read from the object, because it is about to become
    // part of a path that gets written.
    const std::string name = script.isNone() ? std::string() : scriptName(shown(script));
    if (name.empty()) {
      logger().debug(fmt::format("No {} set, skipping.", what));
      continue;
    }
    const fs::path path = clientDataDir / name;
    // symlink_status does not follow links, so even a dangling link counts as present and nothing
    // is written through it. Two actions that name the same script also share one file, which the
    // second pass leaves alone.
    if (!fs::exists(fs::symlink_status(path))) {
      // A name such as "sub/setup.sh" needs its directory first, as writing the file comes after
      // and relies on it.
      if (path.has_parent_path()) fs::create_directories(path.parent_path());
      writeText(path, "");
    }
    logger().info(fmt::format("Created script {}.", path.string()));
  }
}

// ---------------------------------------------------------------- dependencies

std::vector<ObjectHandle> collectProductDependencies(UI& ui, const ObjectHandle& product) {
  std::vector<ObjectHandle> dependencies;
  const std::string help = tr("You have to specify a required product id.") + "\n" +
                           tr("You have to specify either a required installation status or a required action.") +
                           "\n" +
                           tr("The requirement type can be used to specify the position of a requirement. This is "
                              "optional.") +
                           "\n" + tr("Possible actions are: ") + "setup" + "\n" +
                           tr("Possible installation status are: ") + "installed" + "\n" +
                           tr("Possible requirement types are: ") + "before, after";
  const Form form{trWith("Create dependency for product %s", shown(product->getId())), help};
  while (ui.yesno(tr("Do you want to create a product dependency?"), tr("Create product dependency?"), tr("Yes"),
                  tr("No"))) {
    Map args = productIds(product);
    // The object is created with filler values for the action and the required product, which are
    // blanked again through store after the defaults are set. The form thus opens with both fields
    // empty.
    args.set("productAction", "setup");
    args.set("requiredProductId", "product");
    ObjectHandle dependency = BaseObject::create("ProductDependency", args);
    dependency->setDefaults();
    dependency->store("productAction", Value(""));
    dependency->store("requiredProductId", Value(""));
    const bool done = runForm(
        ui, form,
        [&] {
          return std::vector<FormField>{
              {"Dependency for action", shown(dependency->getProductAction())},
              {"Required product id", shown(dependency->getRequiredProductId())},
              {"Required action", shown(dependency->getRequiredAction())},
              {"Required installation status", shown(dependency->getRequiredInstallationStatus())},
              {"Requirement type", shown(dependency->getRequirementType())},
          };
        },
        [&](const std::vector<std::string>& v) {
          Applier apply;
          apply("You have to specify a valid product action.", [&] { dependency->setProductAction(Value(v[0])); });
          apply("You have to specify a valid required product id.",
                [&] { dependency->setRequiredProductId(Value(v[1])); });
          // Only one of the two requirements is applied, and the action wins: with "setup" and
          // "installed" both filled in, the status is ignored without an error. Leaving both empty
          // is the error case.
          if (!v[2].empty())
            apply("Required action is not valid.", [&] { dependency->setRequiredAction(Value(v[2])); });
          else if (!v[3].empty())
            apply("Required installation status is not valid.",
                  [&] { dependency->setRequiredInstallationStatus(Value(v[3])); });
          else
            apply.fail("Please specify either a required installation status or a required action.");
          apply("Requirement type is not valid.", [&] { dependency->setRequirementType(Value(v[4])); });
          return apply.error();
        });
    // Cancelling the form drops only this dependency. The question is then asked again, and
    // answering no is what ends the loop normally.
    if (done) dependencies.push_back(dependency);
  }
  return dependencies;
}

// ---------------------------------------------------------------- properties

std::vector<ObjectHandle> collectProductProperties(UI& ui, const ObjectHandle& product) {
  std::vector<ObjectHandle> properties;
  const std::string help =
      tr("Property name: Name of the property.") + "\n" + tr("Property description: Usage description.") + "\n" +
      tr("Possible values: Comma separated list of possible values for the property. If no possible values are "
         "given any values are allowed.") +
      "\n" + tr("Editable: Is it allowed to specify a value which is not in the list of possible values?");
  const Form form{trWith("Create property for product %s", shown(product->getId())), help};
  while (
      ui.yesno(tr("Do you want to create a product property?"), tr("Create product property?"), tr("Yes"), tr("No"))) {
    List types{Map{{"name", "unicode"}, {"selected", true}}, Map{{"name", "boolean"}, {"selected", false}}};
    auto selection = ui.getSelection(types, true, -1, -1, tr("Please select property type"), "");
    // Cancelling the type selection returns to the yes or no question and keeps the properties
    // collected so far.
    if (!selection) continue;
    const bool boolean = !selection->empty() && selection->front() == "boolean";

    Map args = productIds(product);
    args.set("propertyId", "property");
    ObjectHandle property = BaseObject::create(boolean ? "BoolProductProperty" : "UnicodeProductProperty", args);
    property->setDefaults();
    property->store("propertyId", Value(""));

    bool done = false;
    // The form and the question for the default belong together: if the default is rejected, both
    // are repeated on the same property object, so accepted names and descriptions are still
    // there.
    for (;;) {
      const bool answered = runForm(
          ui, form,
          [&] {
            std::vector<FormField> fields = {{"Property name (identifier)", shown(property->getPropertyId())},
                                             {"Property description", shown(property->getDescription())}};
            if (!boolean) {
              // This field opens empty in every round, and the setter gets just the values typed
              // in that round. After an error the list has to be entered again.
              fields.push_back({"Possible values", ""});
              fields.push_back({"Editable", shown(property->getEditable())});
            }
            return fields;
          },
          [&](const std::vector<std::string>& v) {
            Applier apply;
            apply("Please specify a valid identifier", [&] { property->setPropertyId(Value(v[0])); });
            apply("Please specify a valid description", [&] { property->setDescription(Value(v[1])); });
            if (!boolean) {
              List values;
              std::size_t start = 0;
              for (;;) {
                const std::size_t comma = v[2].find(',', start);
                // Without a further comma, find returns npos and the oversized length is cut at
                // the end of the text, which yields the last piece. "a, b,,c" gives "a", "b" and
                // "c", because pieces are trimmed and empty ones skipped.
                std::string piece = trimmed(std::string_view(v[2]).substr(start, comma - start));
                if (!piece.empty()) values.push_back(Value(piece));
                if (comma == std::string::npos) break;
                start = comma + 1;
              }
              apply("Please specify valid possible values", [&] {
                property->setPossibleValues(values.empty() ? Value(List{}) : Value(std::move(values)));
              });
              property->setEditable(Value(common::forceBool(Value(v[3]))));  // every text is a yes or a no
            }
            return apply.error();
          });
      if (!answered) break;

      // Read back from the object, not from the form, so that a boolean property, whose form has
      // no such field, takes the same path.
      const Value& possibleValue = property->getPossibleValues();
      const List possible = possibleValue.isList() ? possibleValue.asList() : List{};
      List defaults;
      if (possible.size() == 1) {
        // A single possible value leaves nothing to choose, so it becomes the default without a
        // question.
        defaults.push_back(possible.front());
      } else if (possible.size() > 1) {
        List entries;
        for (std::size_t i = 0; i < possible.size(); ++i)
          entries.push_back(Map{{"name", shown(possible[i])}, {"selected", i == 0}});
        auto chosen = ui.getSelection(entries, true, -1, -1, tr("Please select a default value"), "");
        if (chosen && !chosen->empty())
          for (const Value& value : possible)
            if (shown(value) == chosen->front()) {
              // The dialog returns text, so the choice is matched by its shown form and the
              // original value is stored. A boolean true thus stays a boolean and does not become
              // the text "True". If the dialog is cancelled, the defaults stay empty.
              defaults.push_back(value);
              break;
            }
      } else if (auto value = ui.getValue(-1, -1, tr("Please set a default value"), "", false, "")) {
        defaults.push_back(Value(*value));
      }
      try {
        property->setDefaultValues(Value(std::move(defaults)));
      } catch (const std::exception& e) {
        // The project's own exceptions carry their message in text(); for others what() has to do.
        const auto* own = dynamic_cast<const Exception*>(&e);
        ui.showError(trWith("Please specify valid default values: %s", own ? own->text() : e.what()),
                     tr("Bad value"), {}, 50, 5);
        continue;
      }
      done = true;
      break;
    }
    if (done) properties.push_back(property);
  }
  return properties;
}

// ---------------------------------------------------------------- maintainer

void writeMaintainerInfo(UI& ui, const fs::path& productDir, const ObjectHandle& product,
                         const std::vector<ObjectHandle>& dependencies, const std::vector<ObjectHandle>& properties) {
  // Both live outside the form functions, so accepted input survives a further round: after a bad
  // e-mail address the name is still filled in. The address is assigned only when its check
  // returns normally.
  std::string name, email;
  const Form form{tr("Maintainer info"), tr("Maintainer of this zuvo package."), 70, 10};
  selectOrCancel(runForm(
      ui, form, [&] { return std::vector<FormField>{{"Maintainer name", name}, {"Maintainer e-mail", email}}; },
      [&](const std::vector<std::string>& v) {
        Applier apply;
        if (v[0].empty())
          apply.fail("Please enter a valid maintainer name.");
        else
          name = v[0];
        apply("Please enter a valid e-mail address.", [&] { email = common::forceEmailAddress(Value(requireNonEmpty(v[1]))); });
        return apply.error();
      }));

  const fs::path zuvoDir = productDir / "ZUVO";
  const fs::path changelogPath = zuvoDir / "changelog.txt";
  std::string changelog;
  {
    legacy::ChangelogFile file(changelogPath.string());
    file.addEntry(Map{{"package", product->getId()},
                      {"version", shown(product->getProductVersion()) + "-" + shown(product->getPackageVersion())},
                      {"release", "testing"},
                      {"urgency", "low"},
                      {"changelog", Value::list({Value("  * Initial package")})},
                      {"maintainerName", name},
                      {"maintainerEmail", email},
                      {"date", Value(localNow())}});
    file.generate();
    // The stored lines may keep the line ends they were written with.
    for (std::string_view line : file.getLines()) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      // After stripping, exactly one line break is added per line, whether the stored line ended
      // in none, "\n" or "\r\n".
      changelog.append(line).append("\n");
    }
  }
  fs::remove(changelogPath);
  // The same text goes into the product object and into the package from which the control file is
  // generated.
  product->setChangelog(Value(changelog));

  common::package::ZuvoPackage package;
  package.product = product;
  package.product_dependencies = dependencies;
  package.product_properties = properties;
  package.changelog = changelog;
  const fs::path control = zuvoDir / "control.toml";
  package.generate_control_file(control);
  // Sets the mode to exactly 0600, whatever the umask gave. The later set_rights call in runWizard
  // works on the whole product directory, so this is not necessarily the final mode.
  fs::permissions(control, fs::perms::owner_read | fs::perms::owner_write);
}

// ---------------------------------------------------------------- templates

void createTemplates(const fs::path& productDir, const std::optional<fs::path>& templateDir) {
  const fs::path zuvoDir = productDir / "ZUVO";
  writeText(zuvoDir / "preinst",
            scriptTemplate("preinst", "This script executes before that package will be unpacked from its archive file."));
  writeText(zuvoDir / "postinst",
            scriptTemplate("postinst", "This script executes after unpacking files from that archive and registering "
                                       "the product at the depot."));
  if (templateDir) legacy::copy(Value(templateDir->string() + "/*"), Value(productDir.string()));
}

// ---------------------------------------------------------------- the run

namespace {

struct NewprodArgs {
  std::optional<std::string> templateDir;
  fs::path destination;
};

NewprodArgs parseArgs(const std::optional<std::vector<std::string>>& argsIn) {
  std::vector<std::string> args;
  if (argsIn) {
    args = *argsIn;
  } else {
    const auto& all = processArguments();
    // The first process argument is the program name. The test for an empty list is needed because
    // begin() + 1 would otherwise lie past the end.
    if (!all.empty()) args.assign(all.begin() + 1, all.end());
  }
  NewprodArgs a;
  std::optional<std::string> destination;
  OptionParser parser("zuvo-newprod");
  parser.version("-V,--version", std::string(ZUVO_UTILS_VERSION) + " [zuvo-legacy=" + ZUVO_LEGACY_VERSION + "]",
                 "Show version.");
  parser.option("-t,--template-dir", &a.templateDir, "Copies the contents of DIRECTORY to the destination directory.",
                "DIRECTORY");
  parser.positional("destination", &destination,
                    "The destination of the new product source. If no destination directory is supplied, the "
                    "current directory is used.");
  parser.parse(args);
  a.destination = destination ? fs::path(*destination) : fs::current_path();
  return a;
}

void removeTree(const fs::path& path) {
  // remove_all removes symbolic links inside the tree, never what they point to.
  std::error_code ec;
  // The error_code form reports a failure without throwing. This runs while another exception is
  // being handled, and that one has to reach the caller.
  fs::remove_all(path, ec);
  if (ec) logger().warning(fmt::format("Failed to remove '{}': {}", path.string(), ec.message()));
}

void runWizard(UI& ui, const NewprodArgs& args) {
  ui.drawRootText(1, 1, "zuvo");
  ObjectHandle product = getProduct(ui);
  const fs::path productDir = args.destination / std::string(product->getId().asText());
  // A link with the product's name, even a dangling one, counts as existing, since mkdir would
  // fail on it too.
  if (fs::exists(fs::symlink_status(productDir))) {
    if (!ui.yesno(trWith("Directory %s already exists, overwrite?", productDir.string()), tr("Overwrite?"), tr("Yes"),
                  tr("No")))
      throw CancelledByUserError();
    // Overwriting means deleting, not merging: everything in the old directory goes. For a link
    // only the link itself is removed. This happens before the dependency and property questions
    // are asked.
    fs::remove_all(productDir);
  }
  makeDirectory(productDir);
  for (const char* sub : {"ZUVO", "CLIENT_DATA", "SERVER_DATA"}) makeDirectory(productDir / sub);
  createActionScripts(product, productDir / "CLIENT_DATA");

  try {
    const auto dependencies = collectProductDependencies(ui, product);
    const auto properties = collectProductProperties(ui, product);
    writeMaintainerInfo(ui, productDir, product, dependencies, properties);
    createTemplates(productDir, args.templateDir ? std::optional<fs::path>(*args.templateDir) : std::nullopt);
    // Rights are set last, when all files are in place. A failure here is only logged, as the
    // source directory is complete and usable without it.
    try {
      common::config::set_rights(productDir.string());
    } catch (const std::exception& e) {
      logger().warning(fmt::format("Failed to set rights: {}", e.what()));
    }
    ui.showMessage(trWith("Package source directory '%s' created", productDir.string()), tr("Done"), {}, 70, 3);
  } catch (const std::exception& e) {
    std::string text = tr("Product creation failed. Removing directory {0}");
    // The text comes from the translation at run time, so its marker is replaced by hand. A
    // translation without "{0}" is shown as it is.
    if (auto at = text.find("{0}"); at != std::string::npos) text.replace(at, 3, productDir.string());
    logger().info(text);
    try {
      ui.showError(text, tr("Product creation failed"), {}, 50, 5);
    } catch (const std::exception&) {  // the original error matters
    }
    removeTree(productDir);
    // Rethrows the error that ended the wizard. The inner handler has finished by now, so a failed
    // error dialog cannot take its place.
    throw;
  }
}

}  // namespace

void newprod_main(const std::optional<std::vector<std::string>>& argv, UI* ui) {
  NewprodArgs args = parseArgs(argv);
  // Makes the path independent of the working directory and removes "." and ".." by text alone,
  // without resolving links. The check that follows runs before the UI is opened, so a wrong
  // destination is reported without starting it.
  args.destination = fs::absolute(args.destination).lexically_normal();
  if (!fs::is_directory(args.destination))
    throw RuntimeError(fmt::format("Directory '{}' does not exist!", args.destination.string()));

  // Owns the UI only when the caller passed none. A UI from the caller is not deleted here, but
  // exit() is called on it just the same.
  std::unique_ptr<UI> own;
  if (!ui) {
    own = legacy::UIFactory("snack");
    ui = own.get();
  }
  try {
    runWizard(*ui, args);
  } catch (...) {
    // The UI is closed on every failure before the error travels on. A failure of exit() is
    // dropped, so that it does not replace the real error.
    try {
      ui->exit();
    } catch (...) {
    }
    throw;
  }
  // Kept apart from the block above, so that exit() is not called twice and a failure in closing
  // does not turn a finished product into a failed run.
  try {
    ui->exit();
  } catch (...) {
  }
}

int main(const std::optional<std::vector<std::string>>& argv, UI* ui) {
  try {
    newprod_main(argv, ui);
    return 0;
  } catch (const ExitRequest& e) {
    // A request without a code counts as success and gives 0.
    return e.code.value_or(0);
  } catch (const std::exception& e) {
    return reportToolError(e, logger(), true);
  }
}

// Throws even after a successful run, with code 0, so control never returns to the caller in the
// normal way.
void dispatchEntry() { throw ExitRequest{main()}; }

}  // namespace zuvo::utils::newprod
