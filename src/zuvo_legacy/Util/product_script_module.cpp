// What scripts reach as ZUVO.Util.Product: installing a product package
// file and building one from its source tree.
#include "zuvo_legacy/Util/File/Zuvo/package_control_file.hpp"
#include "zuvo_legacy/Util/product.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using common::forceBool;

// Builds the tables through which scripts construct and drive the two package classes. Each class
// function pairs script names and parameter lists with small lambdas that convert the arguments,
// call the C++ object and turn the result back into a script value. utilProductModule() gathers
// both classes and the shared constants into one module. The packaging work itself stays in the
// C++ classes, so these tables hold no state of their own.
ProductPackageFile::Environment environment(const Value& v) {
  ProductPackageFile::Environment out;
  // When textMap yields no map, the result stays empty and the package script call receives an
  // empty Environment.
  if (auto m = textMap(v)) out.insert(m->begin(), m->end());
  return out;
}

/// The control file a package flow has read, None before.
Value controlFileValue(const std::shared_ptr<PackageControlFile>& control) {
  if (!control) return Value();
  // The shared_ptr is converted to its File base and shares ownership, so the control file stays
  // valid for a script even after the package object is gone.
  return hold<File>("PackageControlFile", std::shared_ptr<File>(control));
}

// In the parameter lists a bare name has no default, while a name paired with a value falls back
// to that value when the script leaves it out.
Class packageFileClass() {
  using P = ProductPackageFile;
  Class c("ProductPackageFile");
  c.constructor = function("ProductPackageFile", {"packageFile", {"tempDir", std::string(DEFAULT_TMP_DIR)}},
                           [](const Call& a) {
                             return hold("ProductPackageFile",
                                         std::make_shared<P>(a.text("packageFile"), a.text("tempDir")));
                           });
  c.methods = {
      method<P>("getPackageFile", {}, [](P& p, const Call&) { return Value(p.getPackageFile()); }),
      method<P>("getUnpackDir", {}, [](P& p, const Call&) { return Value(p.getUnpackDir()); }),
      method<P>("setClientDataDir", {"clientDataDir"},
                [](P& p, const Call& a) { return none([&] { p.setClientDataDir(a.text("clientDataDir")); }); }),
      method<P>("getProductClientDataDir", {}, [](P& p, const Call&) { return Value(p.getProductClientDataDir()); }),
      method<P>("getMetaData", {{"outputDir", Value()}},
                [](P& p, const Call& a) {
                  // Goes through controlFileValue, so a null result reaches the script as None
                  // instead of an empty handle.
                  return controlFileValue(p.getMetaData(a.optionalText("outputDir")));
                }),
      method<P>("deleteProductClientDataDir", {},
                [](P& p, const Call&) { return none([&] { p.deleteProductClientDataDir(); }); }),
      method<P>("extractData", {}, [](P& p, const Call&) { return none([&] { p.extractData(); }); }),
      method<P>("getClientDataFiles", {}, [](P& p, const Call&) { return texts(p.getClientDataFiles()); }),
      method<P>("setAccessRights", {}, [](P& p, const Call&) { return none([&] { p.setAccessRights(); }); }),
      method<P>("createPackageContentFile", {},
                [](P& p, const Call&) { return none([&] { p.createPackageContentFile(); }); }),
      method<P>("runPreinst", {{"env", Value()}}, [](P& p, const Call& a) { return texts(p.runPreinst(environment(a["env"]))); }),
      method<P>("runPostinst", {{"env", Value()}},
                [](P& p, const Call& a) { return texts(p.runPostinst(environment(a["env"]))); }),
      method<P>("install", {"clientDataDir", {"suppressPackageContentFileGeneration", false}},
                [](P& p, const Call& a) {
                  return none([&] {
                    p.install(a.text("clientDataDir"), forceBool(a["suppressPackageContentFileGeneration"]));
                  });
                }),
      method<P>("uninstall", {}, [](P& p, const Call&) { return none([&] { p.uninstall(); }); }),
      method<P>("unpackSource", {{"destinationDir", "."}, {"newProductId", Value()}, {"progressSubject", Value()}},
                [](P& p, const Call& a) {
                  return none([&] {
                    // newProductId is passed on as an optional, which keeps "not given" distinct
                    // from a text value.
                    p.unpackSource(a.text("destinationDir"), a.optionalText("newProductId"),
                                   progressSubjectOf(a["progressSubject"]));
                  });
                }),
      method<P>("cleanup", {}, [](P& p, const Call&) { return none([&] { p.cleanup(); }); }),
  };
  // The getter reads the field at the time of access: a script sees None while the pointer is null
  // and the control file once it has been set.
  c.properties = {
      method<P>("packageControlFile", {}, [](P& p, const Call&) { return controlFileValue(p.packageControlFile); }),
  };
  return c;
}

Class packageSourceClass() {
  using S = ProductPackageSource;
  Class c("ProductPackageSource");
  // The defaults here are the script's view: a plain call packs cpio with gzip, giving inner
  // archives such as CLIENT_DATA.cpio.gz. Passing an empty compression is accepted by the C++
  // constructor and means uncompressed inner archives.
  c.constructor = function("ProductPackageSource",
                           {"packageSourceDir", {"tempDir", std::string(DEFAULT_TMP_DIR)}, {"customName", Value()},
                            {"customOnly", false}, {"packageFileDestDir", Value()}, {"format", "cpio"},
                            {"compression", "gzip"}, {"dereference", false}},
                           [](const Call& a) {
                             S::Options o;
                             o.tempDir = a.text("tempDir");
                             o.customName = a.optionalText("customName");
                             o.customOnly = forceBool(a["customOnly"]);
                             o.packageFileDestDir = a.optionalText("packageFileDestDir");
                             o.format = a.text("format");
                             o.compression = a.text("compression");
                             o.dereference = forceBool(a["dereference"]);
                             // Construction already validates directories, format and compression
                             // and parses the control file, so a script meets those errors here
                             // and not first in pack(). An unsupported format such as "zip" raises
                             // ValueError before any object exists.
                             return hold("ProductPackageSource", std::make_shared<S>(a.text("packageSourceDir"), o));
                           });
  // pack() returns the path of the finished package file. cleanup() removes only the temporary
  // pack directory and may be called repeatedly, since it forgets the path once the directory is
  // gone.
  c.methods = {
      method<S>("getPackageFile", {}, [](S& s, const Call&) { return Value(s.getPackageFile()); }),
      method<S>("getFormat", {}, [](S& s, const Call&) { return Value(s.getFormat()); }),
      method<S>("pack", {{"progressSubject", Value()}},
                [](S& s, const Call& a) { return Value(s.pack(progressSubjectOf(a["progressSubject"]))); }),
      method<S>("cleanup", {}, [](S& s, const Call&) { return none([&] { s.cleanup(); }); }),
  };
  // Unlike in ProductPackageFile, the control file is available as soon as the object exists,
  // because the constructor parses it.
  c.properties = {
      method<S>("packageControlFile", {}, [](S& s, const Call&) { return controlFileValue(s.packageControlFile); }),
  };
  return c;
}

}  // namespace

Module utilProductModule() {
  Module m;
  // The same constant serves as the tempDir default of both constructors, and the two patterns
  // below are the ones pack() uses to leave entries out, so scripts can apply identical rules.
  m.constants.set("DEFAULT_TMP_DIR", std::string(DEFAULT_TMP_DIR));
  m.constants.set("EXCLUDE_DIRS_ON_PACK_REGEX", std::string(EXCLUDE_DIRS_ON_PACK_REGEX));
  m.constants.set("EXCLUDE_FILES_ON_PACK_REGEX", std::string(EXCLUDE_FILES_ON_PACK_REGEX));
  m.classes = {packageFileClass(), packageSourceClass()};
  return m;
}

}  // namespace zuvo::legacy::scripts
