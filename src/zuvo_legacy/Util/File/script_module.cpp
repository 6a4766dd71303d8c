// What scripts reach as ZUVO.Util.File: the file classes (plain, lockable,
// text and configuration files, INI files, changelogs, the DHCP server's
// configuration file, the driver databases and txtsetup.oem), and as
// ZUVO.Util.File.Zuvo the older configuration files.
#include "zuvo_legacy/Util/File/Zuvo/backend_acl_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backup_archive.hpp"
#include "zuvo_legacy/Util/File/Zuvo/backend_dispatch_config_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/host_key_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_content_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/File/Zuvo/zuvo_conf_file.hpp"
#include "zuvo_legacy/Util/File/changelog_file.hpp"
#include "zuvo_legacy/Util/File/dhcpd_conf.hpp"
#include "zuvo_legacy/Util/File/dhcpd_lock.hpp"
#include "zuvo_legacy/Util/File/inf_file.hpp"
#include "zuvo_legacy/Util/File/ini_file.hpp"
#include "zuvo_legacy/Util/File/pciids_file.hpp"
#include "zuvo_legacy/Util/File/txtsetup_oem_file.hpp"
#include "zuvo_legacy/Util/File/zsync_file.hpp"
#include "zuvo_legacy/Util/zuvorc.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

// The components of the DHCP server's configuration file (dhcpd_conf_script_module.cpp).
std::vector<Class> dhcpdConfComponentClasses();
// Takes the shared pointer, not a reference to the file. That is why getGlobalBlock below is
// registered by hand: fileMethod passes on a reference only.
Value dhcpdConfGlobalBlock(const std::shared_ptr<File>& file);

namespace {

using common::forceBool;

/// A method of file class `T`: the instance holds the file as a File.
template <class T>
Method fileMethod(std::string name, const std::vector<Param>& params, std::function<Value(T&, const Call&)> run) {
  // Registered for File because fileConstructor holds the objects of this family as File, whatever
  // their real class. The cast then finds the real class, and an instance of another file class
  // ends in a TypeError instead of a call on the wrong type.
  return method<File>(std::move(name), params, [run = std::move(run)](File& f, const Call& call) {
    auto* object = dynamic_cast<T*>(&f);
    if (!object) throw TypeError("Not the file class this method belongs to");
    return run(*object, call);
  });
}

// Builds the constructor of a script class around `make`. The new object is turned into a
// shared_ptr<File> before it is held; held as a T it would not be found by fileMethod or by the
// methods inherited from File.
template <class T>
Function fileConstructor(const std::string& className, std::vector<Param> params,
                         std::function<std::shared_ptr<T>(const Call&)> make) {
  return function(className, params, [className, make = std::move(make)](const Call& call) {
    return hold<File>(className, std::shared_ptr<File>(make(call)));
  });
}

// For constructors that declare a "lockFailTimeout" parameter; the name here has to match the one
// in their parameter lists.
int lockTimeout(const Call& call) { return call.integer<int>("lockFailTimeout"); }

// Without the argument the result is empty, which the parse methods take as "read the file". A
// script that passes an empty list therefore gets the file read too, not an empty result.
Lines linesOf(const Call& call, std::string_view name = "lines") {
  return call.given(name) ? call.texts(name) : Lines{};
}

/// A class deriving from a file class, built with (filename, lockFailTimeout).
template <class T>
Class fileClass(const std::string& name, const std::string& base) {
  // `name` serves both as the script class and as the name its instances are held under. Classes
  // that take other arguments, such as ConfigFile and IniFile, set their constructor themselves.
  Class c(name, base);
  c.constructor = fileConstructor<T>(name, {"filename", {"lockFailTimeout", 2000}}, [](const Call& a) {
    return std::make_shared<T>(a.text("filename"), lockTimeout(a));
  });
  return c;
}

// The file classes' methods written in C++ call each other there (parse
// opens, reads the lines and closes), where a script's override is not
// seen: a script's subclass may add methods, but not override those.
constexpr const char* kFileSubclasses = R"PY(
    def __init_subclass__(cls, **kwargs):
        if cls.__module__.split(".")[0] in ("ZUVO", "zuvo_legacy"):
            return
        for name in vars(cls):
            for base in cls.__mro__[1:]:
                if getattr(base.__dict__.get(name), "_zuvo_native", False):
                    raise TypeError(
                        f"{cls.__name__} cannot override {base.__name__}.{name}: the library calls its own "
                        f"{name} from the class's other methods, where an override would not run; "
                        f"give the method another name")
)PY";

// The root of the file classes. Derived script classes name their base as text and get these
// methods by inheritance, so a method added here appears in the whole family.
Class fileBase() {
  Class c("File");
  c.constructor = fileConstructor<File>("File", {"filename"},
                                        [](const Call& a) { return std::make_shared<File>(a.text("filename")); });
  // Plain method<File> is enough here: File is the type held, so no cast to a derived class is
  // needed.
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(File&, const Call&)> run) {
    c.methods.push_back(method<File>(name, p, std::move(run)));
  };
  m("getFilename", {}, [](File& f, const Call&) { return Value(f.getFilename()); });
  m("setFilename", {"filename"}, [](File& f, const Call& a) { return none([&] { f.setFilename(a.text("filename")); }); });
  m("exists", {}, [](File& f, const Call&) { return Value(f.exists()); });
  m("delete", {}, [](File& f, const Call&) { return none([&] { f.remove(); }); });
  // User, group and mode are handed on as untyped values, here as in chmod and create, so the File
  // class and not this table decides which forms it accepts.
  m("chown", {"user", "group"}, [](File& f, const Call& a) { return none([&] { f.chown(a["user"], a["group"]); }); });
  m("chmod", {"mode"}, [](File& f, const Call& a) { return none([&] { f.chmod(a["mode"]); }); });
  m("create", {{"user", Value()}, {"group", Value()}, {"mode", Value()}},
    [](File& f, const Call& a) { return none([&] { f.create(a["user"], a["group"], a["mode"]); }); });
  m("open", {{"mode", "r"}}, [](File& f, const Call& a) { return none([&] { f.open(a.text("mode")); }); });
  m("close", {}, [](File& f, const Call&) { return none([&] { f.close(); }); });
  m("read", {}, [](File& f, const Call&) { return Value(f.read()); });
  m("readline", {}, [](File& f, const Call&) { return Value(f.readline()); });
  m("write", {Param::data("data")}, [](File& f, const Call& a) { return none([&] { f.write(a.dataText("data")); }); });
  // `whence` defaults to 0, which counts from the start of the file as in Python's own seek.
  m("seek", {"offset", {"whence", 0}}, [](File& f, const Call& a) {
    return none([&] { f.seek(a.integer<off_t>("offset"), a.integer<int>("whence")); });
  });
  m("tell", {}, [](File& f, const Call&) { return Value(static_cast<long>(f.tell())); });
  m("truncate", {{"size", Value()}}, [](File& f, const Call& a) {
    // As a stream's truncate: without a size, at the current position.
    const off_t size = a.given("size") ? a.integer<off_t>("size") : f.tell();
    return none([&] { f.truncate(size); });
  });
  m("flush", {}, [](File& f, const Call&) { return none([&] { f.flush(); }); });
  m("fileno", {}, [](File& f, const Call&) { return Value(f.fileno()); });
  // Python's __init_subclass__ is inherited, so setting it on the root covers classes derived from
  // its descendants too. It compares the new class's own names with native methods along its bases
  // and raises a TypeError at class creation. The library's own packages are exempt, since their
  // classes do redefine methods such as parse.
  c.pythonSource = kFileSubclasses;
  return c;
}

// Everything but the three methods added here comes from LockableFile and File. A call to
// writelines without an argument passes an empty list, not None, so the conversion to texts has a
// list to work on.
Class textFile() {
  Class c = fileClass<TextFile>("TextFile", "LockableFile");
  c.methods.push_back(fileMethod<TextFile>("readlines", {}, [](TextFile& f, const Call&) { return texts(f.readlines()); }));
  c.methods.push_back(fileMethod<TextFile>("getLines", {}, [](TextFile& f, const Call&) { return texts(f.getLines()); }));
  c.methods.push_back(fileMethod<TextFile>("writelines", {{"sequence", Value(List{})}}, [](TextFile& f, const Call& a) {
    return none([&] { f.writelines(a.texts("sequence")); });
  }));
  return c;
}

// Has its own constructor since it takes two arguments more than fileClass offers. The defaults
// match what IniFile passes to the same base; PciidsFile passes false for the last one to keep its
// leading tabs.
Class configFile() {
  Class c("ConfigFile", "TextFile");
  c.constructor = fileConstructor<ConfigFile>(
      "ConfigFile", {"filename", {"lockFailTimeout", 2000}, {"commentChars", Value::list({";", "#"})}, {"lstrip", true}},
      [](const Call& a) {
        return std::make_shared<ConfigFile>(a.text("filename"), lockTimeout(a), a.texts("commentChars"),
                                            forceBool(a["lstrip"]));
      });
  // Returns the cleaned lines to the script. Several derived classes give parse another result, so
  // a caller has to know which class it holds.
  c.methods.push_back(fileMethod<ConfigFile>("parse", {{"lines", Value()}},
                                             [](ConfigFile& f, const Call& a) { return texts(f.parse(linesOf(a))); }));
  return c;
}

/// An INI document crosses as a list of (section, [(option, value), ...]);
/// the Python side makes a RawConfigParser of it and back.
Value documentValue(const IniDocument& document) {
  List sections;
  for (const auto& name : document.sections()) {
    List options;
    for (const auto& [option, value] : document.items(name)) options.push_back(Value::tuple({option, value}));
    sections.push_back(Value::tuple({name, Value(std::move(options))}));
  }
  return Value(std::move(sections));
}

// The reverse of documentValue. Section names pass through addSection, so a repeated name or
// "DEFAULT" raises a ValueError instead of being merged.
IniDocument documentOf(const Value& value) {
  // Made without interpolation, so a "%" in a value is written out as it came from the script.
  IniDocument document;
  for (const Value& section : common::forceList(value)) {
    const List& parts = section.asList();
    const std::string name = common::forceUnicode(parts.at(0));
    document.addSection(name);
    // set() lower-cases the option name: "Path" and "path" in one section become a single option
    // that holds the later value.
    for (const Value& option : parts.at(1).asList())
      document.set(name, common::forceUnicode(option.asList().at(0)), common::forceUnicode(option.asList().at(1)));
  }
  return document;
}

// The native methods with a leading underscore carry plain lists and maps. The Python text at the
// end wraps them as parse and generate, where the data becomes a configparser object or is taken
// from one.
Class iniFile() {
  Class c("IniFile", "ConfigFile");
  c.constructor = fileConstructor<IniFile>(
      "IniFile", {"filename", {"lockFailTimeout", 2000}, {"ignoreCase", true}, {"raw", true}}, [](const Call& a) {
        return std::make_shared<IniFile>(a.text("filename"), lockTimeout(a), forceBool(a["ignoreCase"]),
                                         forceBool(a["raw"]));
      });
  c.methods.push_back(fileMethod<IniFile>("setSectionSequence", {"sectionSequence"}, [](IniFile& f, const Call& a) {
    return none([&] { f.setSectionSequence(a.texts("sectionSequence")); });
  }));
  c.methods.push_back(fileMethod<IniFile>("setKeepOrdering", {"keepOrdering"}, [](IniFile& f, const Call& a) {
    return none([&] { f.setKeepOrdering(forceBool(a["keepOrdering"])); });
  }));
  c.methods.push_back(fileMethod<IniFile>("_parse", {{"lines", Value()}},
                                          [](IniFile& f, const Call& a) { return documentValue(f.parse(linesOf(a))); }));
  c.methods.push_back(fileMethod<IniFile>("_parseWithComments", {{"lines", Value()}}, [](IniFile& f, const Call& a) {
    // The comments cross as a map of maps, section to option to lines. The key "[]" for the lines
    // above a header goes through unchanged in both directions, so what parse returns can be given
    // back to generate.
    auto [document, comments] = f.parseWithComments(linesOf(a));
    Map bySection;
    for (const auto& [section, options] : comments) {
      Map byOption;
      for (const auto& [option, lines] : options) byOption.set(option, texts(lines));
      bySection.set(section, Value(std::move(byOption)));
    }
    return Value::tuple({documentValue(document), Value(std::move(bySection))});
  }));
  c.methods.push_back(fileMethod<IniFile>("_generate", {"document", {"comments", Value()}}, [](IniFile& f, const Call& a) {
    // Stays without a value when the script passes no document. generate() then raises its "Got no
    // data to write" error, so no check is needed here.
    std::optional<IniDocument> document;
    if (a.given("document")) document = documentOf(a["document"]);
    // Left empty when none are given, which matters for the layout: generate() adds blank lines
    // between sections only if there are no comments at all.
    IniComments comments;
    if (a.given("comments"))
      for (const auto& [section, options] : common::forceDict(a["comments"]))
        for (const auto& [option, lines] : common::forceDict(options)) comments[section.str()][option.str()] = textList(lines);
    return none([&] { f.generate(document, comments); });
  }));
  // A RawConfigParser is used so that Python does not resolve "%" in values a second time, and
  // optionxform is set to str so that it leaves the option names as the document delivered them.
  // With returnComments the result is a pair, otherwise the parser alone.
  c.pythonSource = R"PY(
    def parse(self, lines=None, returnComments=False):
        import configparser
        if returnComments:
            sections, comments = self._parseWithComments(lines)
        else:
            sections = self._parse(lines)
        parser = configparser.RawConfigParser()
        parser.optionxform = str
        for section, options in sections:
            parser.add_section(section)
            for option, value in options:
                parser.set(section, option, value)
        return (parser, comments) if returnComments else parser

    def generate(self, configParser, comments=None):
        document = None
        if configParser is not None:
            document = [(s, list(configParser.items(s))) for s in configParser.sections()]
        self._generate(document, comments or {})
)PY";
  return c;
}

// Entries are passed in and out as plain values without conversion, so what an entry has to look
// like is decided in ChangelogFile and not here.
Class changelogFile() {
  Class c = fileClass<ChangelogFile>("ChangelogFile", "TextFile");
  c.methods.push_back(fileMethod<ChangelogFile>("parse", {{"lines", Value()}}, [](ChangelogFile& f, const Call& a) {
    return Value(f.parse(linesOf(a)));
  }));
  // Takes no arguments: the entries to write must have reached the object beforehand, through
  // parse, setEntries or addEntry.
  c.methods.push_back(fileMethod<ChangelogFile>("generate", {}, [](ChangelogFile& f, const Call&) {
    return none([&] { f.generate(); });
  }));
  c.methods.push_back(fileMethod<ChangelogFile>("getEntries", {}, [](ChangelogFile& f, const Call&) {
    return Value(f.getEntries());
  }));
  c.methods.push_back(fileMethod<ChangelogFile>("setEntries", {"entries"}, [](ChangelogFile& f, const Call& a) {
    return none([&] { f.setEntries(a["entries"]); });
  }));
  c.methods.push_back(fileMethod<ChangelogFile>("addEntry", {"entry"}, [](ChangelogFile& f, const Call& a) {
    return none([&] { f.addEntry(a["entry"]); });
  }));
  return c;
}

// Here parse returns nothing. Scripts read and change hosts by name on the object and call
// generate, which takes no arguments, to write the configuration.
Class dhcpdConfFile() {
  using D = DHCPDConfFile;
  Class c = fileClass<D>("DHCPDConfFile", "TextFile");
  c.methods.push_back(fileMethod<D>("parse", {{"lines", Value()}}, [](D& f, const Call& a) {
    return none([&] { f.parse(linesOf(a)); });
  }));
  c.methods.push_back(fileMethod<D>("generate", {}, [](D& f, const Call&) { return none([&] { f.generate(); }); }));
  c.methods.push_back(fileMethod<D>("addHost", {"hostname", "hardwareAddress", "ipAddress", "fixedAddress",
                                                {"parameters", Value()}},
                                    [](D& f, const Call& a) {
                                      return none([&] {
                                        f.addHost(a["hostname"], a["hardwareAddress"], a["ipAddress"],
                                                  a["fixedAddress"], a["parameters"]);
                                      });
                                    }));
  // orNone turns a missing host into None, so a script can test the result instead of catching an
  // error.
  c.methods.push_back(fileMethod<D>("getHost", {"hostname"}, [](D& f, const Call& a) { return orNone(f.getHost(a["hostname"])); }));
  c.methods.push_back(fileMethod<D>("deleteHost", {"hostname"}, [](D& f, const Call& a) {
    return none([&] { f.deleteHost(a["hostname"]); });
  }));
  c.methods.push_back(fileMethod<D>("modifyHost", {"hostname", "parameters"}, [](D& f, const Call& a) {
    return none([&] { f.modifyHost(a["hostname"], a["parameters"]); });
  }));
  // Built as a bare Method because the block needs the file's shared pointer, which only the
  // holding instance can give. The cast is to Held<File>, the form in which fileConstructor stores
  // the object; a cast to a holder of DHCPDConfFile would fail.
  c.methods.push_back(Method{signature("getGlobalBlock", {}), [](Instance& self, const Call&) {
                               auto* held = dynamic_cast<Held<File>*>(&self);
                               if (!held) throw TypeError("Not a DHCPDConfFile");
                               return dhcpdConfGlobalBlock(held->object());
                             }});
  // The pointer is tested first: while the file has no global block, the script gets None and not
  // a call through a null pointer.
  c.methods.push_back(fileMethod<D>("getGlobalBlockText", {}, [](D& f, const Call&) {
    return f.getGlobalBlock() ? Value(f.getGlobalBlock()->asText()) : Value();
  }));
  return c;
}

// One C++ class serves two script classes, PciidsFile and UsbidsFile, as both id lists have the
// same layout. Only the script name differs, so a change here reaches both.
Class pciidsFile(const std::string& name) {
  Class c = fileClass<PciidsFile>(name, "ConfigFile");
  c.methods.push_back(fileMethod<PciidsFile>("parse", {{"lines", Value()}}, [](PciidsFile& f, const Call& a) {
    return none([&] { f.parse(linesOf(a)); });
  }));
  // The ids go on uncoerced. PciidsFile coerces them, so a malformed id raises a ValueError, while
  // a well-formed but unknown one gives None; the same holds for the two lookups below.
  c.methods.push_back(fileMethod<PciidsFile>("getVendor", {"vendorId"}, [](PciidsFile& f, const Call& a) {
    return orNone(f.getVendor(a["vendorId"]));
  }));
  c.methods.push_back(fileMethod<PciidsFile>("getDevice", {"vendorId", "deviceId"}, [](PciidsFile& f, const Call& a) {
    return orNone(f.getDevice(a["vendorId"], a["deviceId"]));
  }));
  c.methods.push_back(fileMethod<PciidsFile>(
      "getSubDevice", {"vendorId", "deviceId", "subVendorId", "subDeviceId"}, [](PciidsFile& f, const Call& a) {
        return orNone(f.getSubDevice(a["vendorId"], a["deviceId"], a["subVendorId"], a["subDeviceId"]));
      }));
  return c;
}

Class infFile() {
  Class c = fileClass<InfFile>("InfFile", "ConfigFile");
  c.methods.push_back(fileMethod<InfFile>("parse", {{"lines", Value()}}, [](InfFile& f, const Call& a) {
    return none([&] { f.parse(linesOf(a)); });
  }));
  // Copies the records into new maps, so a script that changes the list does not change the file
  // object. The field deviceClass appears under the key "class".
  c.methods.push_back(fileMethod<InfFile>("getDevices", {}, [](InfFile& f, const Call&) {
    List out;
    for (const InfDevice& d : f.getDevices())
      out.push_back(Value::map({{"path", d.path}, {"class", d.deviceClass}, {"vendor", d.vendor}, {"device", d.device},
                                {"type", d.type}}));
    return Value(std::move(out));
  }));
  c.methods.push_back(fileMethod<InfFile>("getSourceDisksNames", {},
                                          [](InfFile& f, const Call&) { return texts(f.getSourceDisksNames()); }));
  // Without a device type an empty text is passed, and isDeviceKnown then accepts a record of
  // whatever type has the vendor and device.
  c.methods.push_back(fileMethod<InfFile>("isDeviceKnown", {"vendorId", "deviceId", {"deviceType", Value()}},
                                          [](InfFile& f, const Call& a) {
                                            return Value(f.isDeviceKnown(a["vendorId"], a["deviceId"],
                                                                         a.optionalText("deviceType").value_or("")));
                                          }));
  return c;
}

Class txtSetupOemFile() {
  using T = TxtSetupOemFile;
  Class c = fileClass<T>("TxtSetupOemFile", "ConfigFile");
  // Turns a device type that is not given into an empty text. The lambdas below capture it by
  // value, because they are called long after this function and its locals are gone.
  auto type = [](const Call& a) { return a.optionalText("deviceType").value_or(""); };
  c.methods.push_back(fileMethod<T>("parse", {{"lines", Value()}}, [](T& f, const Call& a) {
    return none([&] { f.parse(linesOf(a)); });
  }));
  // Records leave as maps made by their own toMap(), so a field added to that function shows up in
  // scripts without a change here.
  c.methods.push_back(fileMethod<T>("getDevices", {}, [](T& f, const Call&) {
    List out;
    for (const auto& d : f.getDevices()) out.emplace_back(d.toMap());
    return Value(std::move(out));
  }));
  c.methods.push_back(fileMethod<T>("isDeviceKnown", {"vendorId", "deviceId", {"deviceType", Value()}},
                                    [type](T& f, const Call& a) {
                                      return Value(f.isDeviceKnown(a["vendorId"], a["deviceId"], type(a)));
                                    }));
  // Unlike the device type, the architecture has a real default, "x86", and is passed on as a
  // value without conversion; the two lookups after this one do the same.
  c.methods.push_back(fileMethod<T>("getDevice", {"vendorId", "deviceId", {"deviceType", Value()}, {"architecture", "x86"}},
                                    [type](T& f, const Call& a) {
                                      return Value(f.getDevice(a["vendorId"], a["deviceId"], type(a), a["architecture"]).toMap());
                                    }));
  c.methods.push_back(fileMethod<T>(
      "getFilesForDevice",
      {"vendorId", "deviceId", {"deviceType", Value()}, {"fileTypes", Value(List{})}, {"architecture", "x86"}},
      [type](T& f, const Call& a) {
        return texts(f.getFilesForDevice(a["vendorId"], a["deviceId"], type(a), a.texts("fileTypes"),
                                         a["architecture"]));
      }));
  c.methods.push_back(fileMethod<T>(
      "getComponentOptionsForDevice", {"vendorId", "deviceId", {"deviceType", Value()}, {"architecture", "x86"}},
      [type](T& f, const Call& a) {
        return Value(f.getComponentOptionsForDevice(a["vendorId"], a["deviceId"], type(a), a["architecture"]).toMap());
      }));
  c.methods.push_back(fileMethod<T>("applyWorkarounds", {}, [](T& f, const Call&) {
    return none([&] { f.applyWorkarounds(); });
  }));
  c.methods.push_back(fileMethod<T>("generate", {}, [](T& f, const Call&) { return none([&] { f.generate(); }); }));
  // The lists as read, each in reading order.
  auto list = [&c](const char* name, std::function<List(T&)> items) {
    // Goes to the properties, so scripts read the list as an attribute, without a call. It is
    // built anew on each read, and changes a script makes to it do not reach the file. `items` is
    // captured by value since it has to outlive this function.
    c.properties.push_back(fileMethod<T>(name, {}, [items](T& f, const Call&) { return Value(items(f)); }));
  };
  // texts() yields a temporary Value. The lambda returns the list inside it by value, so the copy
  // is made before the temporary ends.
  list("componentNames", [](T& f) { return texts(f.componentNames()).asList(); });
  list("componentOptions", [](T& f) {
    List out;
    for (const auto& o : f.componentOptions()) out.emplace_back(o.toMap());
    return out;
  });
  // The keys repeat the C++ field names; scripts depend on them, so renaming a key here breaks its
  // readers.
  list("defaultComponentIds", [](T& f) {
    List out;
    for (const auto& d : f.defaultComponentIds())
      out.push_back(Value::map({{"componentName", d.componentName}, {"componentId", d.componentId}}));
    return out;
  });
  list("serviceNames", [](T& f) { return texts(f.serviceNames()).asList(); });
  list("driverDisks", [](T& f) {
    List out;
    for (const auto& d : f.driverDisks())
      out.push_back(Value::map({{"diskName", d.diskName}, {"description", d.description}, {"tagfile", d.tagfile},
                                {"driverDir", d.driverDir}}));
    return out;
  });
  list("files", [](T& f) {
    List out;
    for (const auto& r : f.files()) out.emplace_back(r.toMap());
    return out;
  });
  list("configs", [](T& f) {
    List out;
    for (const auto& r : f.configs())
      out.push_back(Value::map({{"keyName", r.keyName}, {"valueName", r.valueName}, {"valueType", r.valueType},
                                {"value", r.value}, {"componentId", r.componentId}}));
    return out;
  });
  return c;
}

Class zsyncFile() {
  using Z = ZsyncFile;
  Class c = fileClass<Z>("ZsyncFile", "LockableFile");
  c.methods.push_back(fileMethod<Z>("parse", {}, [](Z& f, const Call&) { return none([&] { f.parse(); }); }));
  // A data file that is not given stays an empty optional and is not turned into an empty path, so
  // ZsyncFile can tell the two apart.
  c.methods.push_back(fileMethod<Z>("generate", {{"dataFile", Value()}}, [](Z& f, const Call& a) {
    return none([&] { f.generate(a.optionalText("dataFile")); });
  }));
  c.properties.push_back(fileMethod<Z>("header", {}, [](Z& f, const Call&) {
    Map out;
    for (const auto& [key, value] : f.header()) out.set(key, value);
    return Value(std::move(out));
  }));
  // Wrapped in Bytes so that Python receives a bytes object: the block is binary and need not be
  // decodable as text.
  c.properties.push_back(fileMethod<Z>("data", {}, [](Z& f, const Call&) { return Value(Bytes{f.data()}); }));
  return c;
}

// The native half of dhcpd_lock() below; the underscore marks it as internal. A DHCPDLock is no
// File, so it is held under its own type and uses method<DHCPDLock> instead of fileMethod.
Class dhcpdLockClass() {
  Class c("_DHCPDLock");
  c.constructor = function("_DHCPDLock", {{"lockType", ""}}, [](const Call& a) {
    return hold("_DHCPDLock", std::make_shared<DHCPDLock>(a.text("lockType")));
  });
  // The scope function calls release after a body that ended normally and abandon after one that
  // raised, so one of the two runs per lock. The lock object is made before the try, so neither is
  // called when its construction fails.
  c.methods.push_back(method<DHCPDLock>("release", {}, [](DHCPDLock& l, const Call&) { return none([&] { l.release(); }); }));
  c.methods.push_back(method<DHCPDLock>("abandon", {}, [](DHCPDLock& l, const Call&) { return none([&] { l.abandon(); }); }));
  return c;
}

// The DHCP lock as a scope: a body that fails gives the lock up at once.
constexpr const char* kDHCPDLock = R"PY(
from contextlib import contextmanager as _contextmanager


@_contextmanager
def dhcpd_lock(lockType=""):
    lock = _DHCPDLock(lockType)
    try:
        yield
    except BaseException:
        lock.abandon()
        raise
    lock.release()
)PY";

// The base is given with its module path, "Util.File.IniFile", since that class belongs to the
// other module of this file. The constructor is separate from fileClass because the filename may
// be left out here.
Class zuvoConfFile() {
  using Z = ZuvoConfFile;
  Class c("ZuvoConfFile", "Util.File.IniFile");
  c.constructor = fileConstructor<Z>("ZuvoConfFile", {{"filename", Value()}, {"lockFailTimeout", 2000}},
                                     [](const Call& a) {
                                       return std::make_shared<Z>(a.optionalText("filename").value_or(""),
                                                                  lockTimeout(a));
                                     });
  // Replaces the parse that IniFile defines in Python: the result is a native value, not a
  // configparser object, and there is no returnComments argument.
  c.methods.push_back(fileMethod<Z>("parse", {{"lines", Value()}}, [](Z& f, const Call& a) { return Value(f.parse(linesOf(a))); }));
  c.methods.push_back(fileMethod<Z>("getZuvoFileAdminGroup", {}, [](Z& f, const Call&) { return Value(f.getZuvoFileAdminGroup()); }));
  c.methods.push_back(fileMethod<Z>("getZuvoAdminGroup", {}, [](Z& f, const Call&) { return Value(f.getZuvoAdminGroup()); }));
  // The method already returns a Value, so it is not wrapped again as the neighbouring results
  // are.
  c.methods.push_back(fileMethod<Z>("getZuvoGroups", {"groupType"}, [](Z& f, const Call& a) {
    return f.getZuvoGroups(a.text("groupType"));
  }));
  c.methods.push_back(fileMethod<Z>("isPigzEnabled", {}, [](Z& f, const Call&) { return Value(f.isPigzEnabled()); }));
  c.methods.push_back(fileMethod<Z>("get_ldap_auth_config", {}, [](Z& f, const Call&) { return f.get_ldap_auth_config(); }));
  return c;
}

// Keys are read and changed one host at a time. The setter and the delete method do not write
// here; scripts call generate for the file's content.
Class hostKeyFile() {
  using H = HostKeyFile;
  Class c = fileClass<H>("HostKeyFile", "Util.File.ConfigFile");
  c.methods.push_back(fileMethod<H>("parse", {{"lines", Value()}}, [](H& f, const Call& a) { return Value(f.parse(linesOf(a))); }));
  c.methods.push_back(fileMethod<H>("generate", {}, [](H& f, const Call&) { return none([&] { f.generate(); }); }));
  // A host without a key gives None instead of an error.
  c.methods.push_back(fileMethod<H>("getZuvoHostKey", {"hostId"}, [](H& f, const Call& a) {
    return orNone(f.getZuvoHostKey(a["hostId"]));
  }));
  c.methods.push_back(fileMethod<H>("setZuvoHostKey", {"hostId", "zuvoHostKey"}, [](H& f, const Call& a) {
    return none([&] { f.setZuvoHostKey(a["hostId"], a["zuvoHostKey"]); });
  }));
  c.methods.push_back(fileMethod<H>("deleteZuvoHostKey", {"hostId"}, [](H& f, const Call& a) {
    return none([&] { f.deleteZuvoHostKey(a["hostId"]); });
  }));
  return c;
}

// Converts the parsed rules into nested lists and maps. They keep the order in which
// BackendACLFile returns them.
Class backendAclFile() {
  Class c = fileClass<BackendACLFile>("BackendACLFile", "Util.File.ConfigFile");
  c.methods.push_back(fileMethod<BackendACLFile>("parse", {{"lines", Value()}}, [](BackendACLFile& f, const Call& a) {
    List rules;
    for (const auto& [pattern, entries] : f.parse(linesOf(a))) {
      List list;
      for (const AclEntry& e : entries)
        list.push_back(Value::map({{"type", e.type},
                                   {"ids", texts(e.ids)},
                                   {"allowAttributes", texts(e.allowAttributes)},
                                   {"denyAttributes", texts(e.denyAttributes)}}));
      // A rule crosses as a two-element list, whereas BackendDispatchConfigFile below uses tuples.
      // Scripts can see the difference, for example when comparing, so keep the type.
      rules.push_back(Value::list({pattern, Value(std::move(list))}));
    }
    return Value(std::move(rules));
  }));
  return c;
}

Class dispatchConfigFile() {
  using D = BackendDispatchConfigFile;
  Class c = fileClass<D>("BackendDispatchConfigFile", "Util.File.ConfigFile");
  c.methods.push_back(fileMethod<D>("parse", {{"lines", Value()}}, [](D& f, const Call& a) {
    List rules;
    // Each rule is a tuple of the pattern and the list of its backend names.
    for (const auto& [pattern, backends] : f.parse(linesOf(a))) rules.push_back(Value::tuple({pattern, texts(backends)}));
    return Value(std::move(rules));
  }));
  // Takes lines of its own like parse, so a script can ask for the backends without a parse call
  // before it.
  c.methods.push_back(fileMethod<D>("getUsedBackends", {{"lines", Value()}}, [](D& f, const Call& a) {
    List out;
    for (const auto& name : f.getUsedBackends(linesOf(a))) out.emplace_back(name);
    // Marks the list to arrive in Python as a set: its order carries no meaning there.
    out.kind = ListKind::set;
    return Value(std::move(out));
  }));
  return c;
}

Class packageControlFile() {
  using P = PackageControlFile;
  Class c = fileClass<P>("PackageControlFile", "Util.File.TextFile");
  // Shortens the table below: binds the class and the method list, so an entry needs only name,
  // parameters and body.
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(P&, const Call&)> run) {
    c.methods.push_back(fileMethod<P>(name, std::move(p), std::move(run)));
  };
  m("parse", {{"lines", Value()}}, [](P& f, const Call& a) { return Value(f.parse(linesOf(a))); });
  // getProduct hands back a Value as it is; the three getters after it return other types and are
  // wrapped.
  m("getProduct", {}, [](P& f, const Call&) { return f.getProduct(); });
  m("getProductDependencies", {}, [](P& f, const Call&) { return Value(f.getProductDependencies()); });
  m("getProductProperties", {}, [](P& f, const Call&) { return Value(f.getProductProperties()); });
  m("getPackageDependencies", {}, [](P& f, const Call&) { return Value(f.getPackageDependencies()); });
  // Setters take untyped values and leave their check to the C++ class. generate has no arguments,
  // so what it writes has to be set or parsed before.
  m("setProduct", {"product"}, [](P& f, const Call& a) { return none([&] { f.setProduct(a["product"]); }); });
  m("setProductDependencies", {"productDependencies"},
    [](P& f, const Call& a) { return none([&] { f.setProductDependencies(a["productDependencies"]); }); });
  m("setProductProperties", {"productProperties"},
    [](P& f, const Call& a) { return none([&] { f.setProductProperties(a["productProperties"]); }); });
  m("setPackageDependencies", {"packageDependencies"},
    [](P& f, const Call& a) { return none([&] { f.setPackageDependencies(a["packageDependencies"]); }); });
  m("generate", {}, [](P& f, const Call&) { return none([&] { f.generate(); }); });
  return c;
}

// The data directory and the lists of client and server files are set one by one, and generate
// then works from what the object holds, as it takes no arguments itself.
Class packageContentFile() {
  using P = PackageContentFile;
  Class c = fileClass<P>("PackageContentFile", "Util.File.TextFile");
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(P&, const Call&)> run) {
    c.methods.push_back(fileMethod<P>(name, std::move(p), std::move(run)));
  };
  m("setProductClientDataDir", {"productClientDataDir"},
    [](P& f, const Call& a) { return none([&] { f.setProductClientDataDir(a.text("productClientDataDir")); }); });
  m("setClientDataFiles", {"clientDataFiles"},
    [](P& f, const Call& a) { return none([&] { f.setClientDataFiles(a.texts("clientDataFiles")); }); });
  m("getClientDataFiles", {}, [](P& f, const Call&) { return texts(f.getClientDataFiles()); });
  m("setServerDataFiles", {"serverDataFiles"},
    [](P& f, const Call& a) { return none([&] { f.setServerDataFiles(a.texts("serverDataFiles")); }); });
  m("getServerDataFiles", {}, [](P& f, const Call&) { return texts(f.getServerDataFiles()); });
  m("generate", {}, [](P& f, const Call&) { return none([&] { f.generate(); }); });
  // The result is keyed by path, with type, size, md5sum and target for each entry. It is a map,
  // so a path can occur in it only once.
  m("parse", {{"lines", Value()}}, [](P& f, const Call& a) {
    Map out;
    for (const auto& [path, e] : f.parse(linesOf(a)))
      out.set(path, Value::map({{"type", e.type}, {"size", e.size}, {"md5sum", e.md5sum}, {"target", e.target}}));
    return Value(std::move(out));
  });
  return c;
}

// Makes a dict from a list of name and text pairs. Used for the archive's sysinfo and checksums
// and for the module function getSysInfo, so these look alike to scripts.
Value pairs(const std::vector<std::pair<std::string, std::string>>& items) {
  Map out;
  for (const auto& [k, v] : items) out.set(k, v);
  return Value(std::move(out));
}

// The archive is no File: it is held as a ZuvoBackupArchive, and its methods are registered with
// method<B>, without the cast that the file classes need. Opening takes place in the constructor
// call, and close, called directly or by leaving the scope, ends the work.
Class backupArchive() {
  using B = ZuvoBackupArchive;
  Class c("ZuvoBackupArchive");
  c.constructor = function("ZuvoBackupArchive", {{"name", Value()}, {"mode", "r"}, {"tempdir", Value()}}, [](const Call& a) {
    // Name and tempdir stay empty optionals when not given, which leaves the choice of a default
    // to the archive class.
    std::optional<std::filesystem::path> name, tempdir;
    if (a.given("name")) name = a.text("name");
    if (a.given("tempdir")) tempdir = a.text("tempdir");
    return hold("ZuvoBackupArchive", std::make_shared<B>(name, a.text("mode"), tempdir));
  });
  // Turns the script's boolean `auto` into the enum that the backup and restore methods take. It
  // has no state, so the lambdas below can hold copies of it.
  auto selection = [](const Call& a) { return forceBool(a["auto"]) ? Auto::yes : Auto::no; };
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(B&, const Call&)> run) {
    c.methods.push_back(method<B>(name, std::move(p), std::move(run)));
  };
  m("close", {}, [](B& b, const Call&) { return none([&] { b.close(); }); });
  m("verify", {}, [](B& b, const Call&) { return Value(b.verify()); });
  m("backupConfiguration", {}, [](B& b, const Call&) { return none([&] { b.backupConfiguration(); }); });
  m("hasConfiguration", {}, [](B& b, const Call&) { return Value(b.hasConfiguration()); });
  m("restoreConfiguration", {}, [](B& b, const Call&) { return none([&] { b.restoreConfiguration(); }); });
  m("backupFileBackend", {{"auto", false}}, [selection](B& b, const Call& a) { return none([&] { b.backupFileBackend(selection(a)); }); });
  // Without a name the optional stays empty, so the C++ side can tell "no backend named" from a
  // named one; the DHCP and MySQL variants pass it the same way.
  m("hasFileBackend", {{"name", Value()}}, [](B& b, const Call& a) { return Value(b.hasFileBackend(a.optionalText("name"))); });
  m("restoreFileBackend", {{"auto", false}}, [selection](B& b, const Call& a) { return none([&] { b.restoreFileBackend(selection(a)); }); });
  m("backupDHCPBackend", {{"auto", false}}, [selection](B& b, const Call& a) { return none([&] { b.backupDHCPBackend(selection(a)); }); });
  m("hasDHCPBackend", {{"name", Value()}}, [](B& b, const Call& a) { return Value(b.hasDHCPBackend(a.optionalText("name"))); });
  m("restoreDHCPBackend", {{"auto", false}}, [selection](B& b, const Call& a) { return none([&] { b.restoreDHCPBackend(selection(a)); }); });
  // Takes flushLogs ahead of `auto`, unlike the other backup methods, whose first parameter is
  // `auto`. Scripts that pass it by position have to mind this.
  m("backupMySQLBackend", {{"flushLogs", false}, {"auto", false}}, [selection](B& b, const Call& a) {
    return none([&] { b.backupMySQLBackend(forceBool(a["flushLogs"]), selection(a)); });
  });
  m("hasMySQLBackend", {{"name", Value()}}, [](B& b, const Call& a) { return Value(b.hasMySQLBackend(a.optionalText("name"))); });
  m("restoreMySQLBackend", {{"auto", false}}, [selection](B& b, const Call& a) { return none([&] { b.restoreMySQLBackend(selection(a)); }); });
  // Assigned as a whole, so a property pushed before this point would be lost; add new ones inside
  // the braces or after it.
  c.properties = {
      method<B>("name", {}, [](B& b, const Call&) { return Value(b.name().string()); }),
      method<B>("sysinfo", {}, [](B& b, const Call&) { return pairs(b.sysinfo()); }),
      method<B>("checksums", {}, [](B& b, const Call&) { return pairs(b.checksums()); }),
      method<B>("backends", {}, [](B& b, const Call&) {
        List out;
        for (const BackupBackend& e : b.backends())
          out.push_back(Value::map({{"name", e.name}, {"module", e.module}, {"config", Value(e.config)}, {"dispatch", e.dispatch}}));
        return Value(std::move(out));
      }),
  };
  // Used as a scope: leaving it closes the archive, also when an error
  // leaves it, so the parts written so far stay in a whole archive (a close
  // that fails removes its partial file and raises).
  c.pythonSource = R"PY(
    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        self.close()
        return False

    @staticmethod
    def getSysInfo():
        return getSysInfo()
)PY";
  return c;
}

}  // namespace

// Collects the classes and functions for ZUVO.Util.File.Zuvo. Several of the classes name bases
// such as "Util.File.ConfigFile", so the module relies on the one built by utilFileModule.
Module utilFileZuvoModule() {
  Module m;
  m.classes = {hostKeyFile(),        backendAclFile(),      dispatchConfigFile(), zuvoConfFile(),
               packageControlFile(), packageContentFile(), backupArchive()};
  // getSysInfo is also what the archive's static method of that name calls. This does not recurse,
  // because a Python function body looks names up in the module and not in its class.
  m.functions = {
      function("getSysInfo", {}, [](const Call&) { return pairs(ZuvoBackupArchive::getSysInfo()); }),
      function("_parseFilename", {"filename"}, [](const Call& a) {
        // Gives a plain pair or None. The Python parseFilename below unpacks the pair into
        // FileInfo by position, so product id and version have to stay in this order.
        auto info = zuvo_file::parseFilename(a.text("filename"));
        return info ? Value::tuple({info->productId, info->version}) : Value();
      }),
      function("getZuvorcPath", {}, [](const Call&) { return Value(getZuvorcPath()); }),
      function("readZuvorc", {{"filename", Value()}}, [](const Call& a) {
        // Chooses between two overloads: without a filename the one that takes no argument decides
        // where to read.
        return Value(a.given("filename") ? readZuvorc(a.text("filename")) : readZuvorc());
      }),
  };
  m.pythonSource = R"PY(
from collections import namedtuple as _namedtuple

FileInfo = _namedtuple("FileInfo", ["productId", "version"])


def parseFilename(filename):
    parts = _parseFilename(filename)
    return FileInfo(*parts) if parts else None
)PY";
  return m;
}

// Collects what scripts see as ZUVO.Util.File: the file classes, the DHCP components from their
// own source file and the lock function.
Module utilFileModule() {
  Module m;
  // Adds no methods of its own, only the lock timeout as a second constructor argument; what a
  // script can call on it comes from File.
  Class lockable("LockableFile", "File");
  lockable.constructor = fileConstructor<LockableFile>("LockableFile", {"filename", {"lockFailTimeout", 2000}},
                                                       [](const Call& a) {
                                                         return std::make_shared<LockableFile>(a.text("filename"),
                                                                                               lockTimeout(a));
                                                       });
  // Each base stands before the classes that name it (File, LockableFile, TextFile, ConfigFile,
  // then the rest), the order in which Python classes have to be created. Keep to it when adding a
  // class.
  m.classes = {fileBase(),       lockable,         textFile(),        configFile(),         iniFile(),
               changelogFile(),  dhcpdConfFile(),  pciidsFile("PciidsFile"), pciidsFile("UsbidsFile"),
               infFile(),        txtSetupOemFile(), zsyncFile(),        dhcpdLockClass()};
  // The vector returned is a temporary that lives until the loop ends, so its elements can be
  // moved out instead of copied.
  for (Class& c : dhcpdConfComponentClasses()) m.classes.push_back(std::move(c));
  // Module-level Python text: dhcpd_lock uses _DHCPDLock by its bare name, so both have to be in
  // the same module.
  m.pythonSource = kDHCPDLock;
  return m;
}

}  // namespace zuvo::legacy::scripts
