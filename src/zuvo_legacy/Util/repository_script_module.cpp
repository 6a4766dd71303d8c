// What scripts reach as ZUVO.Util.Repository: repositories by URL scheme,
// copy hooks that scripts derive from RepositoryHook, and the depot-to-local
// synchroniser.
#include "zuvo_legacy/Util/depot_sync.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/Util/repository.hpp"
#include "zuvo_legacy/Util/repository_cifs.hpp"
#include "zuvo_legacy/Util/repository_http.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using common::forceBool;

/// A subject of the copy: the script's to keep when shared-owned, else lent
/// for the hook's call.
Value subjectOrNone(ProgressSubject* subject, const std::shared_ptr<Loan>& loan) {
  // No subject becomes an empty value, which the script sees as None.
  if (!subject) return Value();
  return handOver(subject->getClass(), static_cast<Subject&>(*subject), loan);
}

/// A script's RepositoryHook.
class ForeignRepositoryHook final : public RepositoryHook {
 public:
  explicit ForeignRepositoryHook(std::shared_ptr<Foreign> target) : target_(std::move(target)) {}
  const std::shared_ptr<Foreign>& target() const { return target_; }
  CopyArguments pre_Repository_copy(CopyArguments a) override {
    // Declared first, so the loan lasts until the script has returned and its answer has been
    // converted.
    LoanScope scope;
    // The hook gets the four copy arguments and must hand back four in the same order, each of
    // which it may replace.
    List values = common::forceList(target_->callMethod("pre_Repository_copy", arguments(a, scope.loan())));
    // Checked before the values are read by index; a hook that forgets to return its arguments
    // ends here.
    if (values.size() != 4) throw ValueError("pre_Repository_copy must return four values");
    // The hook's own subjects live for as long as the copy uses them.
    SubjectUse overall = progressSubjectOf(values[2], scope.loan().get());
    SubjectUse current = progressSubjectOf(values[3], scope.loan().get());
    CopyArguments out{common::forceUnicode(values[0]), common::forceUnicode(values[1]), overall, current,
                      std::move(a.keepAlive)};
    // `overall` and `current` end with this call, so the owners of shared subjects are stored in
    // `keepAlive`, behind those that arrived with `a`. Lent subjects have no shared owner and add
    // nothing.
    for (const SubjectUse* use : {&overall, &current})
      if (use->shared()) out.keepAlive.push_back(use->shared());
    return out;
  }
  void post_Repository_copy(const CopyArguments& a) override {
    LoanScope scope;
    // The script's return value is ignored; a hook can change the arguments only before the copy.
    target_->callMethod("post_Repository_copy", arguments(a, scope.loan()));
  }
  void error_Repository_copy(const CopyArguments& a, const std::exception& error) override {
    LoanScope scope;
    List args = arguments(a, scope.loan());
    // The error follows the four usual arguments as the fifth, matching the `exception` parameter
    // of the script method.
    args.push_back(errorValue(error));
    target_->callMethod("error_Repository_copy", std::move(args));
  }

 private:
  // The order matches the parameters of the methods in `kRepositoryHook`; both must change
  // together.
  static List arguments(const CopyArguments& a, const std::shared_ptr<Loan>& loan) {
    return List{a.source, a.destination, subjectOrNone(a.overallProgressSubject, loan),
                subjectOrNone(a.currentProgressSubject, loan)};
  }
  std::shared_ptr<Foreign> target_;
};

// Accepts a script object by its `_zuvo_repository_hook` method, which classes derived from
// RepositoryHook inherit. Other values, native objects included, throw ValueError.
std::shared_ptr<Foreign> repositoryHook(const Value& v) {
  if (v.isObject())
    if (auto f = std::dynamic_pointer_cast<Foreign>(v.asObject()); f && f->hasMethod("_zuvo_repository_hook")) return f;
  throw ValueError("Not a RepositoryHook: " + v.str());
}

// addHook puts each script object into a new ForeignRepositoryHook, so comparing wrappers would
// not find it again. The wrapped objects are compared instead, and hooks of other kinds are passed
// over.
std::shared_ptr<RepositoryHook> findHook(Repository& r, const std::shared_ptr<Foreign>& target) {
  for (const auto& hook : r.hooks())
    if (auto* mine = dynamic_cast<ForeignRepositoryHook*>(hook.get()); mine && mine->target()->equals(*target))
      return hook;
  return nullptr;
}

Value repositoryValue(std::shared_ptr<Repository> repository) {
  // Read before the pointer is moved away in the next line. className() is virtual, so the script
  // sees the actual class, also for a repository that getRepository chose.
  const std::string name = repository->className();
  return hold<Repository>(name, std::move(repository));
}

template <class T>
Class repositoryClass(const std::string& name, const std::string& base) {
  Class c(name, base);
  // Whatever `T` is, the object is held as a Repository. That is why the methods of derived
  // classes are registered for Repository too and cast down themselves.
  c.constructor = function(name, {"url", "**options"}, [](const Call& a) {
    return repositoryValue(std::make_shared<T>(a.text("url"), a.keywords()));
  });
  return c;
}

// Methods with a leading underscore are the native halves of the Python ones below: `content`
// calls `_content`, `listdir` calls `_listdir`, and `__str__` calls `_url`. Renaming one means
// changing the Python text as well.
Class baseClass() {
  using R = Repository;
  Class c("Repository");
  c.methods = {
      method<R>("_content", {{"source", ""}, {"recursive", false}},
                [](R& r, const Call& a) {
                  List out;
                  for (const FileInfo& info : r.content(a.text("source"), forceBool(a["recursive"]))) {
                    Map entry = info.toMap();
                    // Turned into bytes for the Python `content`, which decodes just these two
                    // keys. A missing or non-text entry is left alone.
                    for (const char* key : {"name", "path"})
                      if (const Value* text = entry.find(key); text && text->isText())
                        entry.set(key, Value(Bytes{std::string(text->asText())}));
                    out.emplace_back(std::move(entry));
                  }
                  return Value(std::move(out));
                }),
      // Names cross as the file system's bytes; the class's Python part
      // gives them as os.listdir would (surrogate escapes for bytes that
      // are not UTF-8).
      method<R>("_listdir", {{"source", ""}}, [](R& r, const Call& a) { return fileNames(r.listdir(a.text("source"))); }),
      method<R>("getCountAndSize", {{"source", ""}},
                [](R& r, const Call& a) {
                  // Scripts get the two numbers as a tuple, count first.
                  auto [count, size] = r.getCountAndSize(a.text("source"));
                  return Value::tuple({count, size});
                }),
      method<R>("fileInfo", {"source"}, [](R& r, const Call& a) { return Value(r.fileInfo(a.text("source")).toMap()); }),
      method<R>("exists", {"source"}, [](R& r, const Call& a) { return Value(r.exists(a.text("source"))); }),
      method<R>("islink", {"source"}, [](R& r, const Call& a) { return Value(r.islink(a.text("source"))); }),
      method<R>("isfile", {"source"}, [](R& r, const Call& a) { return Value(r.isfile(a.text("source"))); }),
      method<R>("isdir", {"source"}, [](R& r, const Call& a) { return Value(r.isdir(a.text("source"))); }),
      method<R>("copy", {"source", "destination", {"overallProgressSubject", Value()}, {"currentProgressSubject", Value()}},
                [](R& r, const Call& a) {
                  return none([&] {
                    // The converted subjects are temporaries of this call expression and so last
                    // until the copy has returned.
                    r.copy(a.text("source"), a.text("destination"), progressSubjectOf(a["overallProgressSubject"]),
                           progressSubjectOf(a["currentProgressSubject"]));
                  });
                }),
      method<R>("upload", {"source", "destination", {"progressSubject", Value()}},
                [](R& r, const Call& a) {
                  return none([&] {
                    r.upload(a.text("source"), a.text("destination"), progressSubjectOf(a["progressSubject"]));
                  });
                }),
      method<R>("download",
                {"source", "destination", {"progressSubject", Value()}, {"startByteNumber", -1}, {"endByteNumber", -1},
                 {"pauseEvent", Value()}},
                [](R& r, const Call& a) {
                  // The script's event (threading.Event or any object with
                  // is_set) is asked between two blocks.
                  std::optional<PauseEvent> pause;
                  // Without an event `pause` stays empty, and the download gets a null pointer.
                  if (a.given("pauseEvent")) {
                    auto event = foreignObject(a["pauseEvent"], "a pause event");
                    // Checked up front, so an unsuitable object fails before a transfer has
                    // started and not between two blocks.
                    if (!event->hasMethod("is_set")) throw TypeError("A pause event needs an is_set method");
                    // The callback holds its own reference to the event, which keeps it alive
                    // while blocks are moved.
                    pause = [event] { return forceBool(event->callMethod("is_set", {})); };
                  }
                  return none([&] {
                    r.download(a.text("source"), a.text("destination"), progressSubjectOf(a["progressSubject"]),
                               a.integer("startByteNumber"), a.integer("endByteNumber"),
                               pause ? &*pause : nullptr);
                  });
                }),
      method<R>("delete", {"destination"}, [](R& r, const Call& a) { return none([&] { r.delete_(a.text("destination")); }); }),
      method<R>("makeDirectory", {"destination"},
                [](R& r, const Call& a) { return none([&] { r.makeDirectory(a.text("destination")); }); }),
      method<R>("addHook", {"hook"},
                [](R& r, const Call& a) {
                  auto target = repositoryHook(a["hook"]);
                  // Adding the same script object again changes nothing, so its methods run once
                  // per copy.
                  if (!findHook(r, target)) r.addHook(std::make_shared<ForeignRepositoryHook>(target));
                  return Value();
                }),
      method<R>("removeHook", {"hook"},
                [](R& r, const Call& a) {
                  // A hook that was not added is ignored, but a value that is no RepositoryHook
                  // throws, as in addHook.
                  if (auto hook = findHook(r, repositoryHook(a["hook"]))) r.removeHook(hook);
                  return Value();
                }),
      method<R>("setBandwidth", {"dynamicBandwidth", "maxBandwidth"},
                [](R& r, const Call& a) {
                  return none([&] { r.setBandwidth(a["dynamicBandwidth"], a.integer("maxBandwidth")); });
                }),
      method<R>("setMaxBandwidth", {"maxBandwidth"},
                [](R& r, const Call& a) { return none([&] { r.setMaxBandwidth(a.integer("maxBandwidth")); }); }),
      method<R>("setDynamicBandwidth", {"dynamicBandwidth"},
                [](R& r, const Call& a) { return none([&] { r.setDynamicBandwidth(a["dynamicBandwidth"]); }); }),
      method<R>("disconnect", {}, [](R& r, const Call&) { return none([&] { r.disconnect(); }); }),
      method<R>("_url", {}, [](R& r, const Call&) { return Value(r.url()); }),
  };
  // The text form names the object's own class, a script's subclass too.
  c.pythonSource = R"PY(
    def __str__(self):
        return f"<{type(self).__name__}({self._url()})>"

    __repr__ = __str__

    def content(self, source="", recursive=False):
        import os as _os
        found = self._content(source, recursive)
        for entry in found:
            for key in ("name", "path"):
                if isinstance(entry.get(key), bytes):
                    entry[key] = _os.fsdecode(entry[key])
        return found

    def listdir(self, source=""):
        import os as _os
        return [_os.fsdecode(name) for name in self._listdir(source)]
)PY";
  return c;
}

Class httpClass() {
  Class c = repositoryClass<HTTPRepository>("HTTPRepository", "Repository");
  // The methods receive a plain Repository, so the cast is checked at each call, and an object of
  // another class gives a TypeError.
  auto http = [](Repository& r) -> HTTPRepository& {
    auto* h = dynamic_cast<HTTPRepository*>(&r);
    if (!h) throw TypeError("Not an HTTPRepository");
    return *h;
  };
  c.methods.push_back(
      method<Repository>("hostname", {}, [http](Repository& r, const Call&) { return Value(http(r).hostname()); }));
  c.methods.push_back(method<Repository>("getFileInfosFromDavXML", {"davxmldata"}, [](Repository&, const Call& a) {
    const Value& document = a["davxmldata"];
    // Bytes are passed on unchanged, leaving their encoding to the XML reader; anything else is
    // read as a text argument.
    std::string text = document.isBytes() ? document.asBytes().data : a.text("davxmldata");
    List out;
    for (const FileInfo& info : getFileInfosFromDavXML(text)) out.emplace_back(info.toMap());
    return Value(std::move(out));
  }));
  return c;
}

/// The synchroniser with the repository it reads, kept alive together.
struct Synchronizer {
  // Must stay ahead of `sync`: members are destroyed in reverse order, so the synchroniser, which
  // was given a reference to the repository, goes first.
  std::shared_ptr<Repository> depot;
  std::unique_ptr<DepotToLocalDirectorySychronizer> sync;
};

// The default hook changes nothing: the first method returns its four arguments as they came, so a
// script overrides only the methods it needs. `_zuvo_repository_hook` does no work and exists for
// repositoryHook to find.
constexpr const char* kRepositoryHook = R"PY(
    def pre_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject):
        return (source, destination, overallProgressSubject, currentProgressSubject)

    def post_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject):
        return None

    def error_Repository_copy(self, source, destination, overallProgressSubject, currentProgressSubject, exception):
        return None

    def _zuvo_repository_hook(self):
        pass
)PY";

}  // namespace

Module utilRepositoryModule() {
  Module m;
  Class cifs = repositoryClass<CIFSRepository>("CIFSRepository", "FileRepository");
  // Added here because repositoryClass supplies only the constructor. As in httpClass, the method
  // sees a plain Repository and has to check its class.
  cifs.methods.push_back(method<Repository>("getMountPoint", {}, [](Repository& r, const Call&) {
    auto* c = dynamic_cast<CIFSRepository*>(&r);
    if (!c) throw TypeError("Not a CIFSRepository");
    return Value(c->getMountPoint());
  }));
  Class sync("DepotToLocalDirectorySychronizer");
  sync.constructor = function(
      "DepotToLocalDirectorySychronizer",
      {"sourceDepot", "destinationDirectory", {"productIds", Value(List{})}, {"maxBandwidth", 0},
       {"dynamicBandwidth", false}},
      [](const Call& a) {
        const Value& depot = a["sourceDepot"];
        // Stays null unless the argument is an object holding a native Repository, so one test
        // below covers plain values and foreign objects alike.
        std::shared_ptr<Repository> repository;
        if (depot.isObject())
          if (auto held = std::dynamic_pointer_cast<Held<Repository>>(depot.asObject())) repository = held->object();
        if (!repository) throw TypeError("Not a Repository: " + depot.repr());
        auto made = std::make_shared<Synchronizer>();
        // The shared pointer is stored with the synchroniser, so the script may drop its own
        // reference to the depot while synchronizing goes on.
        made->depot = repository;
        made->sync = std::make_unique<DepotToLocalDirectorySychronizer>(
            *repository, a.text("destinationDirectory"), a.texts("productIds"), a.integer("maxBandwidth"),
            forceBool(a["dynamicBandwidth"]));
        return hold("DepotToLocalDirectorySychronizer", made);
      });
  sync.methods.push_back(method<Synchronizer>(
      "synchronize", {{"productProgressObserver", Value()}, {"overallProgressObserver", Value()}},
      [](Synchronizer& s, const Call& a) {
        // Kept in locals because synchronize gets only plain pointers; they must last until it
        // returns.
        auto product = progressObserverOf(a["productProgressObserver"]);
        auto overall = progressObserverOf(a["overallProgressObserver"]);
        return none([&] { s.sync->synchronize(product.get(), overall.get()); });
      }));
  // Each class comes after the one it names as its base, for instance WebDAVRepository after
  // HTTPRepository.
  m.classes = {baseClass(),
               repositoryClass<FileRepository>("FileRepository", "Repository"),
               httpClass(),
               repositoryClass<WebDAVRepository>("WebDAVRepository", "HTTPRepository"),
               cifs,
               sync,
               Class("RepositoryHook", "", kRepositoryHook)};
  m.functions = {
      function("getRepository", {"url", "**options"},
               [](const Call& a) {
                 // The URL decides the class, and repositoryValue then gives the script an object
                 // of that class and not a bare Repository.
                 std::shared_ptr<Repository> r = getRepository(a.text("url"), a.keywords());
                 return repositoryValue(std::move(r));
               }),
      function("_", {"string"}, [](const Call& a) { return Value(_(a.text("string"))); }),
  };
  return m;
}

}  // namespace zuvo::legacy::scripts
