// What scripts reach as ZUVO.Util.File.Archive (tar and cpio archives over
// the external programs) and ZUVO.Util.Sync (librsync signatures, deltas
// and patches).
#include "zuvo_legacy/Util/File/archive.hpp"
#include "zuvo_legacy/Util/sync.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

// Builds the script class for one archive type. The concrete classes name BaseArchive as their
// base and carry only a constructor, while BaseArchive carries the shared method table and gets no
// constructor here.
Class archiveClass(const std::string& name) {
  Class c(name, name == "BaseArchive" ? "" : "BaseArchive");
  if (name != "BaseArchive") {
    // The lambda captures `name` by value because it is stored in the class and runs long after
    // the reference passed to this function may have gone.
    c.constructor = function(name, {"filename", {"compression", Value()}, {"progressSubject", Value()}},
                             [name](const Call& a) {
                               std::shared_ptr<BaseArchive> archive;
                               auto compression = a.optionalText("compression");
                               // The archive reports to the subject for as long as it lives.
                               std::shared_ptr<ProgressSubject> progress =
                                   keptProgressSubjectOf(a["progressSubject"], "argument 'progressSubject'");
                               // Every name other than "TarArchive" builds a cpio archive, so a
                               // further archive class needs its own branch here.
                               if (name == "TarArchive")
                                 archive = std::make_shared<TarArchive>(a.text("filename"), compression, progress);
                               else
                                 archive = std::make_shared<CpioArchive>(a.text("filename"), compression, progress);
                               // Held as a BaseArchive whatever the concrete type is, because the
                               // methods below are registered for that type.
                               return hold<BaseArchive>(name, archive);
                             });
    // The concrete classes leave here, so the table below is filled for BaseArchive alone.
    return c;
  }
  using B = BaseArchive;
  // The defaults work on the current directory. An empty pattern list builds no selector, and
  // without a selector each member counts as selected.
  c.methods = {
      method<B>("getFilename", {}, [](B& b, const Call&) { return Value(b.getFilename()); }),
      method<B>("getCompression", {}, [](B& b, const Call&) { return Value(b.getCompression()); }),
      method<B>("content", {}, [](B& b, const Call&) { return texts(b.content()); }),
      method<B>("extract", {{"targetPath", "."}, {"patterns", Value(List{})}},
                [](B& b, const Call& a) {
                  return none([&] { b.extract(a.text("targetPath"), a.texts("patterns")); });
                }),
      method<B>("create", {"fileList", {"baseDir", "."}, {"dereference", false}},
                [](B& b, const Call& a) {
                  return none([&] {
                    b.create(a.texts("fileList"), a.text("baseDir"), common::forceBool(a["dereference"]));
                  });
                }),
  };
  return c;
}

}  // namespace

Module utilFileArchiveModule() {
  Module m;
  // These names have to agree with the strings compared in archiveClass and with those given to
  // hold.
  m.classes = {archiveClass("BaseArchive"), archiveClass("TarArchive"), archiveClass("CpioArchive")};
  m.functions = {
      function("Archive", {"filename", {"format", Value()}, {"compression", Value()}, {"progressSubject", Value()}},
               [](const Call& a) {
                 std::shared_ptr<BaseArchive> archive =
                     Archive(a.text("filename"), a.optionalText("format"), a.optionalText("compression"),
                             keptProgressSubjectOf(a["progressSubject"], "argument 'progressSubject'"));
                 // The factory hands back a base pointer, so the concrete type has to be asked for
                 // to label the object with its script class. As in the constructor, whatever is
                 // not tar is labelled cpio.
                 const bool tar = dynamic_cast<TarArchive*>(archive.get()) != nullptr;
                 return hold<BaseArchive>(tar ? "TarArchive" : "CpioArchive", archive);
               }),
      function("getFileType", {"filename"}, [](const Call& a) { return Value(getFileType(a.text("filename"))); }),
      function("is_pigz_available", {}, [](const Call&) { return Value(is_pigz_available()); }),
      function("is_zstd_available", {}, [](const Call&) { return Value(is_zstd_available()); }),
  };
  return m;
}

Module utilSyncModule() {
  Module m;
  m.errors = {{"LibrsyncError", "Exception"}};
  m.functions = {
      function("librsyncSignature", {"filename", {"base64Encoded", true}},
               [](const Call& a) {
                 // The flag decides both the form of the signature and the type of the result, so
                 // both uses must read it alike: encoded signatures return as text, raw ones as
                 // Bytes, since they need not be valid text.
                 const std::string signature = sync::librsyncSignature(Value(a.text("filename")), common::forceBool(a["base64Encoded"]));
                 return common::forceBool(a["base64Encoded"]) ? Value(signature) : Value(Bytes{signature});
               }),
      function("librsyncDeltaFile", {"filename", Param::data("signature"), "deltafile"},
               [](const Call& a) {
                 // A bytes value is passed on with its data as it is; any other value goes through
                 // dataText first.
                 const Value& signature = a["signature"];
                 return none([&] {
                   sync::librsyncDeltaFile(Value(a.text("filename")), signature.isBytes() ? signature.asBytes().data : a.dataText("signature"),
                                     Value(a.text("deltafile")));
                 });
               }),
      function("librsyncPatchFile", {"oldfile", "deltafile", "newfile"},
               [](const Call& a) {
                 return none([&] { sync::librsyncPatchFile(Value(a.text("oldfile")), Value(a.text("deltafile")), Value(a.text("newfile"))); });
               }),
  };
  return m;
}

}  // namespace zuvo::legacy::scripts
