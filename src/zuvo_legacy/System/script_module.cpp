// What scripts reach as ZUVO.System (the facade), ZUVO.System.Posix,
// ZUVO.System.Linux, ZUVO.System.Darwin and ZUVO.System.Windows.
#include <mutex>
#include <set>
#include <thread>

#include "zuvo_legacy/System/efi_signature_list.hpp"
#include "zuvo_legacy/System/system.hpp"
#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/system/platform.hpp"
#include "zuvocommon/types/coercion.hpp"
#include "zuvocommon/utils/helpers.hpp"
#include "zuvocommon/utils/warnings.hpp"

namespace zuvo::legacy::scripts {

namespace {

using common::forceBool;

/// The call's progress subject, held for the call (a full expression).
SubjectUse progressSubject(const Call& call) { return progressSubjectOf(call["progressSubject"]); }

// ---- hooks of scripts --------------------------------------------------------

/// A script's hook object registered with the facade: each hooked call goes
/// to the object's pre_/post_/error_ method of that key when it has one.
/// Facade keys reach it only when it derives from SystemHook.
class ForeignHook final : public SystemHook {
 public:
  // Shares ownership of the script's object, so it stays alive for as long as this hook is
  // registered.
  explicit ForeignHook(std::shared_ptr<Foreign> target) : target_(std::move(target)) {}
  // registeredHooks hands this object back to scripts, and findForeignHook compares by it.
  const std::shared_ptr<Foreign>& target() const { return target_; }

  // Calls the script's pre_ method with the key's arguments in their listed order, then writes the
  // return back into args. The number of names in replacedByPre decides how the return is read:
  // with none it is ignored, with one it is the new value, with more it must hold one value per
  // name.
  void callPre(HookId id, HookArgs& args) override {
    const HookKey& key = hookKey(id);
    if (!reaches(key)) return;
    // Opened before the arguments are built and alive until the last replace, because both the
    // lent objects and the check of a returned subject use its loan.
    LoanScope scope;
    Value result = target_->callMethod("pre_" + std::string(key.name), arguments(args, key.arguments, scope.loan()));
    if (key.replacedByPre.empty()) return;
    // A single replacement is not forced into a list first, so a hook may return a list that is
    // itself the new value.
    if (key.replacedByPre.size() == 1) return replace(args, key.replacedByPre[0], result, scope.loan().get());
    List values = common::forceList(result);
    // Checked before the first replace, so a return of the wrong length leaves args as they were.
    // With two names and three returned values, for example, nothing is replaced and the call
    // throws.
    if (values.size() != key.replacedByPre.size())
      throw ValueError("pre_" + std::string(key.name) + " must return " + std::to_string(key.replacedByPre.size()) +
                       " values");
    // Pairs by position: the first value goes to the first name in replacedByPre, matching the
    // order in which the generated pre_ methods return them.
    for (std::size_t i = 0; i < values.size(); ++i) replace(args, key.replacedByPre[i], values[i], scope.loan().get());
  }
  // Where the key has postReturns, whatever the method returns becomes the result that later steps
  // see. A hook that just wants to look at the result must therefore hand it back; for other keys
  // its return is dropped.
  void callPost(HookId id, const HookArgs& args, Value& result) override {
    const HookKey& key = hookKey(id);
    if (!reaches(key)) return;
    LoanScope scope;
    List call = arguments(args, key.arguments, scope.loan());
    // The result goes last, after the key's arguments, as in the post_ signature that
    // hookClassSource writes.
    if (key.postReturns) call.push_back(result);
    Value returned = target_->callMethod("post_" + std::string(key.name), std::move(call));
    if (key.postReturns) result = std::move(returned);
  }
  // Builds the argument list by the same rules as the error_ signature in hookClassSource, and the
  // two must change together. For arguments a and b with errorBefore set to b, the method receives
  // a, exception, b. With errorBefore empty and errorGetsPartial set, it receives a, b, partial,
  // exception.
  void callError(HookId id, const HookArgs& args, const Value& partial, const std::exception& error) override {
    const HookKey& key = hookKey(id);
    if (!reaches(key)) return;
    LoanScope scope;
    List call;
    for (const auto& name : key.arguments) {
      if (name == key.errorBefore) call.push_back(errorValue(error));
      call.push_back(argument(args, name, scope.loan()));
    }
    // The partial result comes before an exception that goes last, but after the arguments when
    // the exception was already placed among them.
    if (key.errorGetsPartial) call.push_back(partial);
    if (key.errorBefore.empty()) call.push_back(errorValue(error));
    target_->callMethod("error_" + std::string(key.name), std::move(call));
  }

 private:
  // hookClassSource writes the method _zuvo_system_hook into the SystemHook class body and not
  // into SystemSpecificHook. Having it is thus the sign that an object derives from SystemHook; an
  // object without it still gets the keys that are not facadeOnly.
  bool reaches(const HookKey& key) const {
    return !key.facadeOnly || target_->hasMethod("_zuvo_system_hook");
  }
  /// The disk and the progress subject are the script's to keep when they
  /// are shared-owned, else lent to it for the hook's call.
  static Value argument(const HookArgs& args, const std::string& name, const std::shared_ptr<Loan>& loan) {
    // The disk and the progress subject are pointers of their own in HookArgs and not entries
    // looked up by name, so they are picked out before the general lookup. A null pointer reaches
    // the script as None.
    if (name == "harddisk") {
      if (!args.harddisk) return Value();
      return handOver("Harddisk", *args.harddisk, loan);
    }
    if (name == "progressSubject") {
      if (!args.progressSubject) return Value();
      return handOver(args.progressSubject->getClass(), static_cast<Subject&>(*args.progressSubject), loan);
    }
    return args[name];
  }
  // Keeps the order of names, which is the positional order the script's method is called with.
  static List arguments(const HookArgs& args, const std::vector<std::string>& names, const std::shared_ptr<Loan>& loan) {
    List out;
    for (const auto& name : names) out.push_back(argument(args, name, loan));
    return out;
  }
  // Stores one replaced argument. The two names that argument() treats apart are treated apart
  // here too, since they do not live among the named values.
  static void replace(HookArgs& args, const std::string& name, const Value& value, const Loan* hooksLoan) {
    if (name == "progressSubject") {
      // The hook's subject is kept for the rest of the call.
      SubjectUse use = progressSubjectOf(value, hooksLoan);
      // The local use ends with this function, so args needs an owner of its own: where the
      // subject is shared, that owner goes into keepAlive and the pointer stays good for the rest
      // of the hooked call.
      args.progressSubject = use;
      if (use.shared()) args.keepAlive.push_back(use.shared());
      return;
    }
    // A disk returned by a hook is ignored, so the operation goes on with the disk it was started
    // on.
    if (name == "harddisk") return;
    args[name] = value;
  }

  // The same object that the script registered, not a copy, so state it keeps between calls is
  // kept.
  std::shared_ptr<Foreign> target_;
};

// Takes the script object out of a value. Anything else ends in a TypeError, which _setHooks
// relies on to refuse a bad list before the registry is touched.
std::shared_ptr<Foreign> foreign(const Value& v) {
  if (v.isObject())
    if (auto f = std::dynamic_pointer_cast<Foreign>(v.asObject())) return f;
  throw TypeError("Not a hook object: " + v.repr());
}

// Lists the registry in its order. A script's hook comes back as the very object it registered and
// a native one wrapped as SystemSpecificHook, and _setHooks undoes both forms, so a list read here
// can be written back.
Value registeredHooks() {
  List out;
  for (const HookPtr& hook : hooks()) {
    if (auto* mine = dynamic_cast<ForeignHook*>(hook.get()))
      out.emplace_back(ObjectPtr(mine->target()));
    else
      out.push_back(hold("SystemSpecificHook", hook));
  }
  return Value(std::move(out));
}

// Compares with equals and not by pointer, since two Foreign wrappers may stand for one script
// object. Returns the first match, or null when the object is not registered.
HookPtr findForeignHook(const std::shared_ptr<Foreign>& target) {
  for (const HookPtr& hook : hooks())
    if (auto* mine = dynamic_cast<ForeignHook*>(hook.get()); mine && mine->target()->equals(*target)) return hook;
  return nullptr;
}

// The hook classes scripts derive from: every method does nothing; a pre_
// returns the arguments it may replace, a post_ the result it may replace.
std::string hookClassSource(bool facade) {
  // Writes the Python class body as text. For a key k with arguments a and b, where a may be
  // replaced and postReturns is set, it yields pre_k(self, a, b) returning a, post_k(self, a, b,
  // result) returning result, and error_k with the exception placed as the key says.
  std::string body;
  for (const HookKey& key : hookKeys()) {
    // Each key lands in exactly one of the two classes. SystemHook names SystemSpecificHook as its
    // base in layerModule, so a facade hook inherits the remaining keys.
    if (key.facadeOnly != facade) continue;
    std::string params;
    for (const auto& a : key.arguments) params += ", " + a;
    std::string returned;
    // Several names are joined with commas, as in "a, b", which Python returns as a tuple and
    // callPre takes apart again. No name at all becomes a return of None.
    for (const auto& r : key.replacedByPre) returned += (returned.empty() ? "" : ", ") + r;
    const std::string name(key.name);
    body += "    def pre_" + name + "(self" + params + "):\n        return " + (returned.empty() ? "None" : returned) +
            "\n\n";
    body += "    def post_" + name + "(self" + params + (key.postReturns ? ", result" : "") + "):\n        return " +
            (key.postReturns ? "result" : "None") + "\n\n";
    // The loop mirrors callError step by step, because the arguments are passed by position and a
    // different order would hand the exception to the wrong parameter.
    std::string errorParams;
    for (const auto& a : key.arguments) {
      if (a == key.errorBefore) errorParams += ", exception";
      errorParams += ", " + a;
    }
    if (key.errorGetsPartial) errorParams += ", result";
    if (key.errorBefore.empty()) errorParams += ", exception";
    body += "    def error_" + name + "(self" + errorParams + "):\n        pass\n\n";
  }
  // The marker that ForeignHook::reaches asks for. Its body is never meant to do anything; just
  // its presence counts.
  if (facade) body += "    def _zuvo_system_hook(self):\n        pass\n";
  return body;
}

// ---- classes -----------------------------------------------------------------

Class distributionClass() {
  Class c("Distribution");
  // Without distribution_information the optional stays empty and Distribution is built from that.
  // A given value must supply its three texts in the order of the Information fields.
  c.constructor = function("Distribution", {{"distribution_information", Value()}}, [](const Call& call) {
    std::optional<Distribution::Information> info;
    if (call.given("distribution_information")) {
      List parts = common::forceList(call["distribution_information"]);
      // Checked before indexing, as parts[0] to parts[2] are read without a further check.
      if (parts.size() != 3) throw ValueError("distribution_information must hold three texts");
      info = Distribution::Information{common::forceUnicode(parts[0]), common::forceUnicode(parts[1]),
                                       common::forceUnicode(parts[2])};
    }
    return hold("Distribution", std::make_shared<Distribution>(info));
  });
  auto property = [&c](const char* name, std::function<Value(Distribution&)> get) {
    // The getter is copied into the stored callable, which outlives this helper's parameter. The
    // reference to c is used just while this function runs, so it does not outlast the local.
    c.properties.push_back(method<Distribution>(name, {}, [get](Distribution& d, const Call&) { return get(d); }));
  };
  property("distribution", [](Distribution& d) { return Value(d.distribution); });
  property("id", [](Distribution& d) { return Value(d.id); });
  property("hostname", [](Distribution& d) { return Value(d.hostname); });
  property("kernel", [](Distribution& d) { return Value(d.kernel); });
  property("detailedVersion", [](Distribution& d) { return Value(d.detailedVersion); });
  property("arch", [](Distribution& d) { return Value(d.arch); });
  property("distributor", [](Distribution& d) { return Value(d.distributor); });
  property("version", [](Distribution& d) {
    List parts;
    for (auto n : d.version()) parts.emplace_back(n);
    // Marks the list as a tuple, so that scripts can compare it with version tuples such as (10,
    // 4); a Python list never equals a tuple.
    parts.kind = ListKind::tuple;
    return Value(std::move(parts));
  });
  c.methods.push_back(method<Distribution>("__str__", {}, [](Distribution& d, const Call&) { return Value(d.str()); }));
  c.methods.push_back(method<Distribution>("__repr__", {}, [](Distribution& d, const Call&) { return Value(d.repr()); }));
  return c;
}

// Exposes SysInfo's methods as read-only style properties: each read by a script calls the method,
// where distributionClass reads plain fields.
Class sysInfoClass() {
  Class c("SysInfo");
  c.constructor = function("SysInfo", {}, [](const Call&) { return hold("SysInfo", std::make_shared<SysInfo>()); });
  auto property = [&c](const char* name, std::function<Value(SysInfo&)> get) {
    c.properties.push_back(method<SysInfo>(name, {}, [get](SysInfo& s, const Call&) { return get(s); }));
  };
  property("hostname", [](SysInfo& s) { return Value(s.hostname()); });
  property("fqdn", [](SysInfo& s) { return Value(s.fqdn()); });
  property("domainname", [](SysInfo& s) { return Value(s.domainname()); });
  property("distribution", [](SysInfo& s) { return Value(s.distribution()); });
  property("sysVersion", [](SysInfo& s) {
    List parts;
    for (auto n : s.sysVersion()) parts.emplace_back(n);
    // A tuple for the same reason as Distribution's version: numbers compare item by item against
    // another tuple.
    parts.kind = ListKind::tuple;
    return Value(std::move(parts));
  });
  property("distributionId", [](SysInfo& s) { return Value(s.distributionId()); });
  property("ipAddress", [](SysInfo& s) { return Value(s.ipAddress()); });
  // The one property here that passes through orNone, so a missing address shows up as None and
  // not as an empty text.
  property("hardwareAddress", [](SysInfo& s) { return orNone(s.hardwareAddress()); });
  property("netmask", [](SysInfo& s) { return Value(s.netmask()); });
  property("broadcast", [](SysInfo& s) { return Value(s.broadcast()); });
  property("subnet", [](SysInfo& s) { return Value(s.subnet()); });
  return c;
}

// The script holds the native counter itself, so the two rate methods and stop work on one object
// and its state carries over from call to call.
Class counterClass() {
  Class c("NetworkPerformanceCounter");
  c.constructor = function("NetworkPerformanceCounter", {{"interface", Value()}}, [](const Call& call) {
    // An omitted interface is passed on as an empty optional, which leaves the choice to the
    // counter; the interface property tells the script which name it ended up with.
    return hold("NetworkPerformanceCounter", std::make_shared<NetworkPerformanceCounter>(call.optionalText("interface")));
  });
  c.methods.push_back(method<NetworkPerformanceCounter>(
      "getBytesInPerSecond", {}, [](NetworkPerformanceCounter& n, const Call&) { return Value(n.getBytesInPerSecond()); }));
  c.methods.push_back(method<NetworkPerformanceCounter>("getBytesOutPerSecond", {}, [](NetworkPerformanceCounter& n,
                                                                                      const Call&) {
    return Value(n.getBytesOutPerSecond());
  }));
  c.methods.push_back(method<NetworkPerformanceCounter>("stop", {}, [](NetworkPerformanceCounter& n, const Call&) {
    n.stop();
    return Value();
  }));
  c.properties.push_back(method<NetworkPerformanceCounter>(
      "interface", {}, [](NetworkPerformanceCounter& n, const Call&) { return Value(n.interface()); }));
  return c;
}

// Builds a new list at every call. Scripts do not see that, because the Python getPartitions
// copies the contents into the one list it keeps per disk.
Value partitionList(const std::vector<Map>& partitions) {
  List out;
  for (const Map& p : partitions) out.emplace_back(p);
  return Value(std::move(out));
}

// The partition list is one list object per disk, whichever way the script
// reaches it (a property, getPartitions, a hook's disk): brought up to date
// with the disk's table at each use.
constexpr const char* kHarddiskSource = R"PY(
    def getPartitions(self):
        current = self._getPartitions()
        kept = self.__dict__.get("_partition_list")
        if kept is None:
            kept = self.__dict__.setdefault("_partition_list", current)
        if kept is not current and kept != current:
            kept[:] = current
        return kept

    partitions = property(getPartitions)
)PY";

// Binds Harddisk in three parts: fields as properties, operations as methods, and a piece of
// Python for the partition list. Most arguments are handed over as the values the script gave, so
// converting and checking them is left to Harddisk.
Class harddiskClass() {
  Class c("Harddisk");
  // This source builds getPartitions and the partitions property on top of the native
  // _getPartitions registered below. If a script holds the list with two entries and a third
  // partition appears, the next read finds the contents unequal and refills the same list, so the
  // script's variable then shows three. The setdefault call makes two threads that read for the
  // first time end up with one list.
  c.pythonSource = kHarddiskSource;
  c.constructor = function("Harddisk", {"device"},
                           [](const Call& call) { return hold("Harddisk", std::make_shared<Harddisk>(call["device"])); });
  using H = Harddisk;
  // Wraps a getter as a property without arguments. The getter runs at each read, so a script sees
  // the field as it is then, for example after readPartitionTable.
  auto property = [&c](const char* name, std::function<Value(H&)> get) {
    c.properties.push_back(method<H>(name, {}, [get](H& h, const Call&) { return get(h); }));
  };
  property("device", [](H& h) { return Value(h.device); });
  property("model", [](H& h) { return Value(h.model); });
  // Optional fields go through orNone, so an unset signature, label or ldPreload is None for the
  // script.
  property("signature", [](H& h) { return orNone(h.signature); });
  // Already a script value, so it is returned without wrapping.
  property("biosDevice", [](H& h) { return h.biosDevice; });
  property("totalCylinders", [](H& h) { return Value(h.totalCylinders); });
  property("totalSectors", [](H& h) { return Value(h.totalSectors); });
  property("cylinders", [](H& h) { return Value(h.cylinders); });
  property("heads", [](H& h) { return Value(h.heads); });
  property("sectors", [](H& h) { return Value(h.sectors); });
  property("bytesPerSector", [](H& h) { return Value(h.bytesPerSector); });
  property("bytesPerCylinder", [](H& h) { return Value(h.bytesPerCylinder); });
  property("label", [](H& h) { return orNone(h.label); });
  property("size", [](H& h) { return Value(h.size); });
  property("ldPreload", [](H& h) { return orNone(h.ldPreload); });
  property("dosCompatibility", [](H& h) { return Value(h.dosCompatibility); });
  property("blockAlignment", [](H& h) { return Value(h.blockAlignment); });
  property("rotational", [](H& h) { return Value(h.rotational); });
  // Registers one method under its script name. The parameter list fixes both the positional order
  // and the defaults, so changing either changes what existing scripts call.
  auto m = [&c](const char* name, std::vector<Param> params, std::function<Value(H&, const Call&)> run) {
    c.methods.push_back(method<H>(name, params, std::move(run)));
  };
  // Adapts an action without a result to the callable that m expects, giving None to the script.
  // Within this function the name hides the helper called none that facadeFunctions uses, which
  // takes a callable without arguments.
  auto none = [](auto&& f) {
    return [f](H& h, const Call& call) {
      f(h, call);
      return Value();
    };
  };
  // A bare call switches this on, while a bare setBlockAlignment call below switches its setting
  // off: the two defaults differ.
  m("setDosCompatibility", {{"comp", true}}, none([](H& h, const Call& a) { h.setDosCompatibility(forceBool(a["comp"])); }));
  m("setBlockAlignment", {{"align", false}}, none([](H& h, const Call& a) { h.setBlockAlignment(forceBool(a["align"])); }));
  m("getBusType", {}, [](H& h, const Call&) { return orNone(h.getBusType()); });
  m("getControllerInfo", {}, [](H& h, const Call&) { return orNone(h.getControllerInfo()); });
  m("useBIOSGeometry", {}, none([](H& h, const Call&) { h.useBIOSGeometry(); }));
  m("readRotational", {}, none([](H& h, const Call&) { h.readRotational(); }));
  // The call comes first and the field is read afterwards, so the script gets the signature as the
  // call left it, or None.
  m("getSignature", {}, [](H& h, const Call&) {
    h.getSignature();
    return orNone(h.signature);
  });
  m("setDiskLabelType", {"label"}, none([](H& h, const Call& a) { h.setDiskLabelType(a["label"]); }));
  // Both arguments stay script values, so the script may pass them in whatever forms Harddisk
  // accepts.
  m("setPartitionId", {"partition", "id"}, none([](H& h, const Call& a) { h.setPartitionId(a["partition"], a["id"]); }));
  m("setPartitionBootable", {"partition", "bootable"},
    none([](H& h, const Call& a) { h.setPartitionBootable(a["partition"], a["bootable"]); }));
  m("readPartitionTable", {}, none([](H& h, const Call&) { h.readPartitionTable(); }));
  m("writePartitionTable", {}, none([](H& h, const Call&) { h.writePartitionTable(); }));
  m("deletePartitionTable", {}, none([](H& h, const Call&) { h.deletePartitionTable(); }));
  // The list itself is the script's one (kHarddiskSource).
  m("_getPartitions", {}, [](H& h, const Call&) { return partitionList(h.getPartitions()); });
  m("getPartition", {"number"}, [](H& h, const Call& a) { return Value(h.getPartition(a["number"])); });
  m("createPartition",
    {"start", "end", "fs", {"type", "primary"}, {"boot", false}, {"lba", false}, {"number", Value()}},
    none([](H& h, const Call& a) {
      h.createPartition(a["start"], a["end"], a["fs"], a["type"], a["boot"], a["lba"], a["number"]);
    }));
  m("deletePartition", {"partition"}, none([](H& h, const Call& a) { h.deletePartition(a["partition"]); }));
  // The "**options" entry collects keywords that match no named parameter, and keywords() passes
  // them on as the mount options.
  m("mountPartition", {"partition", "mountpoint", "**options"}, none([](H& h, const Call& a) {
      h.mountPartition(a["partition"], a["mountpoint"], a.keywords());
    }));
  m("umountPartition", {"partition"}, none([](H& h, const Call& a) { h.umountPartition(a["partition"]); }));
  // Wrapped in Bytes so that Python receives a bytes object; a boot record is binary and need not
  // be valid text.
  m("readMasterBootRecord", {}, [](H& h, const Call&) { return Value(Bytes{h.readMasterBootRecord()}); });
  m("writeMasterBootRecord", {{"system", "auto"}}, none([](H& h, const Call& a) { h.writeMasterBootRecord(a["system"]); }));
  m("readPartitionBootRecord", {{"partition", 1}},
    [](H& h, const Call& a) { return Value(Bytes{h.readPartitionBootRecord(a["partition"])}); });
  m("writePartitionBootRecord", {{"partition", 1}, {"fsType", "auto"}},
    none([](H& h, const Call& a) { h.writePartitionBootRecord(a["partition"], a["fsType"]); }));
  m("setNTFSPartitionStartSector", {"partition", {"sector", 0}},
    none([](H& h, const Call& a) { h.setNTFSPartitionStartSector(a["partition"], a["sector"]); }));
  m("createFilesystem", {"partition", {"fs", Value()}},
    none([](H& h, const Call& a) { h.createFilesystem(a["partition"], a["fs"]); }));
  m("resizeFilesystem", {"partition", {"size", 0}, {"fs", Value()}},
    none([](H& h, const Call& a) { h.resizeFilesystem(a["partition"], a["size"], a["fs"]); }));
  // progressSubject(a) creates a temporary that lives until the full expression ends, so the
  // subject stays usable for the entire run. Keeping a pointer from it in a variable and calling
  // shred in a later statement would lose that hold. The other long-running methods below depend
  // on the same pattern.
  m("shred", {{"partition", 0}, {"iterations", 25}, {"progressSubject", Value()}}, none([](H& h, const Call& a) {
      h.shred(a["partition"], a["iterations"], progressSubject(a));
    }));
  m("fill", {{"partition", 0}, {"infile", ""}, {"progressSubject", Value()}},
    none([](H& h, const Call& a) { h.fill(a["partition"], a["infile"], progressSubject(a)); }));
  m("zeroFill", {{"partition", 0}, {"progressSubject", Value()}},
    none([](H& h, const Call& a) { h.zeroFill(a["partition"], progressSubject(a)); }));
  m("randomFill", {{"partition", 0}, {"progressSubject", Value()}},
    none([](H& h, const Call& a) { h.randomFill(a["partition"], progressSubject(a)); }));
  // Gives its result back to the script, unlike restoreImage, which goes through the local none
  // and yields None.
  m("saveImage", {"partition", "imageFile", {"progressSubject", Value()}},
    [](H& h, const Call& a) { return Value(h.saveImage(a["partition"], a["imageFile"], progressSubject(a))); });
  m("restoreImage", {"partition", "imageFile", {"progressSubject", Value()}},
    none([](H& h, const Call& a) { h.restoreImage(a["partition"], a["imageFile"], progressSubject(a)); }));
  return c;
}

/// A started child handed to the script (runCommandInSession without
/// waiting). Dropping it does not wait: a child still running is reaped by
/// a thread of its own when it ends.
///
/// Threads: reaping (poll, wait) and the pipe are taken one thread at a
/// time; kill is not held up by a wait under way in another thread.
struct ChildProcess {
  // Takes the process over by move, so this object becomes its one owner.
  explicit ChildProcess(common::subprocess::Process p) : process(std::move(p)) {}
  // Polls once, which reaps a child that has already ended. If the poll gives no exit code, the
  // process moves into a detached thread that waits for it; without such a wait an ended child
  // would stay behind as a zombie while this program runs. An exit code of 0 is still a filled
  // optional and is not taken for a running child. No lock is needed, since the last owner is
  // gone.
  ~ChildProcess() {
    if (process && !process->poll()) std::thread([p = std::move(*process)]() mutable { p.wait(); }).detach();
  }
  // Copying is barred because two owners would try to reap one child and close one pipe. The
  // object is therefore shared through a shared_ptr.
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Filled by the constructor and never emptied by the methods of processClass, which is why they
  // use it without a check.
  std::optional<common::subprocess::Process> process;
  // Held by poll, wait and _release_stdout, and left alone by pid and kill.
  std::mutex reaping;
};

Class processClass() {
  using P = ChildProcess;
  Class c("Process");
  // The methods below do their own locking with reaping. One lock around each entry would keep
  // kill out for as long as another thread sits in wait.
  c.entering = Entering::selfGuarded;
  c.properties.push_back(method<P>("pid", {}, [](P& p, const Call&) { return Value(static_cast<long>(p.process->pid())); }));
  c.methods.push_back(method<P>("poll", {}, [](P& p, const Call&) {
    // While another thread is inside wait, a poll stands at this lock until that wait is over, so
    // the two never reap the same child at once.
    std::lock_guard lock(p.reaping);
    return orNone(p.process->poll());
  }));
  c.methods.push_back(method<P>("wait", {}, [](P& p, const Call&) {
    // Held for the full duration of the wait, not just for its start, since the exit code is
    // collected at its end.
    std::lock_guard lock(p.reaping);
    return Value(p.process->wait());
  }));
  // Takes no lock on purpose of the rule above: a thread blocked in wait holds reaping, and a kill
  // that asked for it could not end the very child being waited for.
  c.methods.push_back(method<P>("kill", {}, [](P& p, const Call&) {
    p.process->killGroup();
    return Value();
  }));
  // The output pipe, handed over once: the script reads it as a file.
  c.methods.push_back(method<P>("_release_stdout", {}, [](P& p, const Call&) {
    // Releasing changes the process object, so it is kept apart from a poll or wait in another
    // thread. Afterwards the descriptor belongs to the caller, who must close it; the Python
    // execute does so through the file object it makes.
    std::lock_guard lock(p.reaping);
    return Value(p.process->releaseStdout());
  }));
  return c;
}

Value certificates(const std::vector<common::ssl::X509Certificate>& certs) {
  List out;
  // PEM text of each: "CERTIFICATE" blocks of 64-character lines.
  for (const auto& cert : certs) {
    // Base64 of the certificate's DER bytes, still without line breaks.
    const std::string b64 = common::base64_encode(cert.der());
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // Cuts the text into lines of 64 characters; substr stops at the end, so the last line may be
    // shorter. A certificate of 75 bytes encodes to 100 characters and gives lines of 64 and 36.
    for (std::size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
    out.emplace_back(pem + "-----END CERTIFICATE-----\n");
  }
  return Value(std::move(out));
}

// Turns the script's arguments into ExecuteOptions. Both the plain and the getHandle form of
// execute go through here, so they read each option in the same way.
ExecuteOptions executeOptions(const Call& a) {
  ExecuteOptions o;
  o.nowait = forceBool(a["nowait"]);
  // Left as the script's value, since its default is a list and not a plain flag like its
  // neighbours.
  o.ignoreExitCode = a["ignoreExitCode"];
  o.exitOnStderr = forceBool(a["exitOnStderr"]);
  o.captureStderr = forceBool(a["captureStderr"]);
  o.encoding = a.optionalText("encoding");
  o.timeout = a.integer<int>("timeout");
  o.shell = forceBool(a["shell"]);
  // Stays unset unless the script gave it. That third state matters: the execute binding falls
  // back on nowait when it is unset, and an explicit False is a different answer.
  if (a.given("waitForEnding")) o.waitForEnding = forceBool(a["waitForEnding"]);
  if (auto env = textMap(a["env"])) o.env = Environment(env->begin(), env->end());
  // Bytes are taken as they are, None leaves the option at its own default, and anything else is
  // turned into data by dataText.
  const Value& input = a["stdin_data"];
  if (input.isBytes()) {
    o.stdin_data = input.asBytes().data;
  } else if (!input.isNone()) {
    o.stdin_data = a.dataText("stdin_data");
  }
  return o;
}

/// The facade's functions (and the POSIX layer's extra names when `posix`).
std::vector<Function> facadeFunctions(bool posix) {
  // One table entry per script function: its name, its parameters with defaults, and a callable
  // that converts arguments and result. Calls without a result run inside none, optional results
  // pass through orNone, and lists of text through texts. The order of parameters is part of the
  // interface, because scripts may pass them by position.
  std::vector<Function> f = {
      function("execute",
               {"cmd", {"nowait", false}, {"getHandle", false}, {"ignoreExitCode", Value(List{})},
                {"exitOnStderr", false}, {"captureStderr", true}, {"encoding", Value()}, {"timeout", 0},
                {"shell", true}, {"waitForEnding", Value()}, {"env", Value(Map{})}, Param::data("stdin_data", Value(Bytes{}))},
               [](const Call& a) -> Value {
                 ExecuteOptions o = executeOptions(a);
                 // An explicit waitForEnding overrides nowait. With nowait true and waitForEnding
                 // true the call is not detached; with nowait true alone it is.
                 const bool detached = o.waitForEnding ? !*o.waitForEnding : o.nowait;
                 // getHandle counts just for a call that is not detached. With nowait and
                 // getHandle both true, the request for a handle is passed over and the plain
                 // execute below runs.
                 if (!detached && forceBool(a["getHandle"])) {
                   // The stream is the script's; the child is not waited for.
                   return hold("Process", std::make_shared<ChildProcess>(executeGetHandle(a.command("cmd"), o)));
                 }
                 return texts(execute(a.command("cmd"), o));
               }),
      function("which", {"cmd", {"env", Value()}},
               [](const Call& a) {
                 // The argument is accepted so that older calls keep working, but it has no
                 // influence on the search beyond this warning.
                 if (a.given("env")) common::warnings::warn("Parameter env invalid", common::warnings::Category::deprecation);
                 return Value(which(a.text("cmd")));
               }),
      function("get_subprocess_environment", {{"env", Value()}, {"add_lc_all_C", false}, {"add_path_sbin", false}},
               [](const Call& a) {
                 // No environment leaves the optional unset, so the function can tell that apart
                 // from one that was given.
                 std::optional<Environment> env;
                 if (auto m = textMap(a["env"])) env = Environment(m->begin(), m->end());
                 Map out;
                 for (const auto& [k, v] : get_subprocess_environment(env, forceBool(a["add_lc_all_C"]),
                                                                      forceBool(a["add_path_sbin"])))
                   out.set(k, v);
                 return Value(std::move(out));
               }),
      function("terminateProcess", {{"processHandle", Value()}, {"processId", Value()}},
               [](const Call& a) {
                 std::optional<long> id;
                 if (a.given("processId")) id = a.integer<long>("processId");
                 return none([&] { terminateProcess(std::nullopt, id); });
               }),
      function("daemonize", {}, [](const Call&) { return none([] { daemonize(); }); }),
      function("setLocalSystemTime", {"timestring"},
               [](const Call& a) { return none([&] { setLocalSystemTime(a.text("timestring")); }); }),
      function("reboot", {{"wait", 10}}, [](const Call& a) { return none([&] { reboot(a["wait"]); }); }),
      function("halt", {{"wait", 10}}, [](const Call& a) { return none([&] { halt(a["wait"]); }); }),
      function("shutdown", {{"wait", 10}}, [](const Call& a) { return none([&] { shutdown(a["wait"]); }); }),
      // The registry behind the list `hooks` (System.Posix), which
      // addSystemHook and removeSystemHook edit.
      function("_hooks", {}, [](const Call&) { return registeredHooks(); }),
      function("_setHooks", {"hooks"},
               [](const Call& a) {
                 // The new registry is built completely before setSystemHooks puts it in place, so
                 // an item that is no hook throws while the old hooks are still registered.
                 std::vector<HookPtr> wanted;
                 for (const Value& item : common::forceList(a["hooks"])) {
                   if (item.isObject())
                     if (auto held = std::dynamic_pointer_cast<Held<SystemSpecificHook>>(item.asObject())) {
                       // A native hook that registeredHooks had wrapped is unwrapped again, so the
                       // same hook object goes back into the registry.
                       wanted.push_back(held->object());
                       continue;
                     }
                   auto target = foreign(item);
                   // Looks in the registry as it stands, which is untouched until the loop is
                   // done. An object already registered keeps its present ForeignHook, so editing
                   // the list does not replace the wrappers of hooks that stay.
                   HookPtr existing = findForeignHook(target);
                   wanted.push_back(existing ? existing : std::make_shared<ForeignHook>(target));
                 }
                 setSystemHooks(std::move(wanted));
                 return Value();
               }),
      // Host, network and distribution facts.
      function("getHostname", {}, [](const Call&) { return Value(getHostname()); }),
      function("getFQDN", {}, [](const Call&) { return Value(getFQDN()); }),
      function("getKernelParams", {}, [](const Call&) { return Value(getKernelParams()); }),
      function("getEthernetDevices", {}, [](const Call&) { return texts(getEthernetDevices()); }),
      function("getNetworkDeviceConfig", {"device"},
               [](const Call& a) { return Value(getNetworkDeviceConfig(a.text("device"))); }),
      function("getNetworkInterfaces", {},
               [](const Call&) {
                 List out;
                 for (auto& m : getNetworkInterfaces()) out.emplace_back(std::move(m));
                 return Value(std::move(out));
               }),
      function("getDefaultNetworkInterfaceName", {}, [](const Call&) { return orNone(getDefaultNetworkInterfaceName()); }),
      function("getDHCPResult", {"device", {"leasesFile", Value()}},
               [](const Call& a) { return Value(getDHCPResult(a.text("device"), a.optionalText("leasesFile"))); }),
      function("configureInterface", {"device", "address", {"netmask", Value()}},
               [](const Call& a) {
                 // The device is turned into text here, while address and netmask are passed on as
                 // given and a missing netmask arrives as None.
                 return none([&] { configureInterface(a.text("device"), a["address"], a["netmask"]); });
               }),
      function("ifconfig", {"device", "address", {"netmask", Value()}},
               [](const Call& a) { return none([&] { ifconfig(a.text("device"), a["address"], a["netmask"]); }); }),
      function("getSystemProxySetting", {}, [](const Call&) { return none([] { getSystemProxySetting(); }); }),
      function("isCentOS", {}, [](const Call&) { return Value(isCentOS()); }),
      function("isDebian", {}, [](const Call&) { return Value(isDebian()); }),
      function("isOpenSUSE", {}, [](const Call&) { return Value(isOpenSUSE()); }),
      function("isRHEL", {}, [](const Call&) { return Value(isRHEL()); }),
      function("isSLES", {}, [](const Call&) { return Value(isSLES()); }),
      function("isUbuntu", {}, [](const Call&) { return Value(isUbuntu()); }),
      function("isUCS", {}, [](const Call&) { return Value(isUCS()); }),
      function("locateDHCPDConfig", {{"default", Value()}},
               [](const Call& a) { return Value(locateDHCPDConfig(a.optionalText("default"))); }),
      function("locateDHCPDInit", {{"default", Value()}},
               [](const Call& a) { return Value(locateDHCPDInit(a.optionalText("default"))); }),
      function("getDHCPDRestartCommand", {{"default", Value()}},
               [](const Call& a) { return Value(getDHCPDRestartCommand(a.optionalText("default"))); }),
      function("getDHCPServiceName", {}, [](const Call&) { return orNone(getDHCPServiceName()); }),
      function("getSambaServiceName", {{"default", Value()}, {"staticFallback", true}},
               [](const Call& a) {
                 return Value(getSambaServiceName(a.optionalText("default"), forceBool(a["staticFallback"])));
               }),
      function("getServiceNames", {{"_serviceStatusOutput", Value()}},
               [](const Call& a) {
                 // Lines supplied by the script are passed on; otherwise the optional stays unset,
                 // which differs from an empty list of lines.
                 std::optional<std::vector<std::string>> output;
                 if (a.given("_serviceStatusOutput")) output = a.texts("_serviceStatusOutput");
                 List out;
                 for (const auto& name : getServiceNames(output)) out.emplace_back(name);
                 // Marked as a set, so scripts get no order and no duplicates and can test
                 // membership directly.
                 out.kind = ListKind::set;
                 return Value(std::move(out));
               }),
      // Mounts and sessions.
      function("mount", {"dev", "mountpoint", "**options"},
               [](const Call& a) { return none([&] { mount(a.text("dev"), a.text("mountpoint"), a.keywords()); }); }),
      function("umount", {"devOrMountpoint", {"max_attempts", 10}},
               [](const Call& a) {
                 return none([&] {
                   umount(a.text("devOrMountpoint"), a.integer<int>("max_attempts"));
                 });
               }),
      function("getDiskSpaceUsage", {"path"}, [](const Call& a) { return Value(getDiskSpaceUsage(a.text("path"))); }),
      function("getActiveSessionIds", {{"protocol", Value()}, {"states", Value()}},
               [](const Call& a) { return texts(getActiveSessionIds(a["protocol"], a["states"])); }),
      function("getActiveSessionId", {}, [](const Call&) { return orNone(getActiveSessionId()); }),
      function("getActiveConsoleSessionId", {}, [](const Call&) { return orNone(getActiveConsoleSessionId()); }),
      function("getSessionInformation", {"sessionId"},
               [](const Call& a) { return Value(getSessionInformation(a.text("sessionId"))); }),
      function("getActiveSessionInformation", {},
               [](const Call&) {
                 List out;
                 for (auto& m : getActiveSessionInformation()) out.emplace_back(std::move(m));
                 return Value(std::move(out));
               }),
      function("runCommandInSession",
               {"command", {"sessionId", Value()}, {"desktop", Value()}, {"duplicateFrom", Value()},
                {"waitForProcessEnding", true}, {"timeoutSeconds", 0}, {"noWindow", false}, {"shell", true}},
               [](const Call& a) {
                 // Just the session id, the command and shell are converted here; the other
                 // options go on as the script gave them.
                 SessionCommandResult r =
                     runCommandInSession(a.command("command"), a.optionalText("sessionId"), a["desktop"], a["duplicateFrom"],
                                         a["waitForProcessEnding"], a["timeoutSeconds"], a["noWindow"],
                                         forceBool(a["shell"]));
                 // The result is a tuple of four places in fixed order: process, thread handle,
                 // process id, thread id. A missing part is filled with None and never left out,
                 // so a script can unpack four names in every case.
                 List out;
                 out.kind = ListKind::tuple;
                 // The process is moved out of the result into a ChildProcess, which from then on
                 // sees to its reaping even if the script drops the tuple at once.
                 out.push_back(r.process ? hold("Process", std::make_shared<ChildProcess>(std::move(*r.process)))
                                         : Value());
                 out.push_back(orNone(r.threadHandle));
                 out.push_back(r.processId ? Value(static_cast<long>(*r.processId)) : Value());
                 out.push_back(orNone(r.threadId));
                 return Value(std::move(out));
               }),
      // Disks and the hardware inventory.
      function("getHarddisks", {{"data", Value()}},
               [](const Call& a) {
                 // An unset optional and an empty list are kept apart: the first means that the
                 // script supplied no data.
                 std::optional<std::vector<std::string>> data;
                 if (a.given("data")) data = a.texts("data");
                 List out;
                 // Held under the name Harddisk, which gives the script the properties and methods
                 // that harddiskClass registers.
                 for (auto& disk : getHarddisks(data)) out.push_back(hold("Harddisk", disk));
                 return Value(std::move(out));
               }),
      function("getBlockDeviceBusType", {"device"},
               [](const Call& a) { return orNone(getBlockDeviceBusType(a.text("device"))); }),
      function("getBlockDeviceContollerInfo", {"device", {"lshwoutput", Value()}},
               [](const Call& a) {
                 std::optional<std::vector<std::string>> lshw;
                 if (a.given("lshwoutput")) lshw = a.texts("lshwoutput");
                 return orNone(getBlockDeviceContollerInfo(a.text("device"), lshw));
               }),
      function("auditHardware", {"config", {"hostId", Value()}, {"progressSubject", Value()}},
               [](const Call& a) {
                 // auditHardware takes the host id as plain text, so an omitted one becomes an
                 // empty string here.
                 return Value(auditHardware(a["config"], a.given("hostId") ? a.text("hostId") : std::string(),
                                            progressSubject(a)));
               }),
      function("hardwareInventory", {"config", {"progressSubject", Value()}},
               [](const Call& a) { return Value(hardwareInventory(a["config"], progressSubject(a))); }),
      function("hardwareExtendedInventory", {"config", {"zuvoValues", Value(Map{})}, {"progressSubject", Value()}},
               [](const Call& a) {
                 return Value(hardwareExtendedInventory(a["config"], common::forceDict(a["zuvoValues"])));
               }),
      function("inUEFIMode", {}, [](const Call&) { return Value(inUEFIMode()); }),
      function("getUEFISecureBootEnabled", {}, [](const Call&) { return Value(getUEFISecureBootEnabled()); }),
      function("getUEFISecureBootCertificates", {},
               [](const Call&) { return certificates(getUEFISecureBootCertificates()); }),
  };
  // The two branches exclude each other: the Posix layer gets the first set, while the facade and
  // the Linux and Darwin layers, which are built with posix false, get the second.
  if (posix) {
    f.push_back(function("getLocalFqdn", {}, [](const Call&) { return Value(Posix::getLocalFqdn()); }));
    f.push_back(function("getNetworkConfiguration", {{"ipAddress", Value()}}, [](const Call& a) {
      return Value(Posix::getNetworkConfiguration(a.optionalText("ipAddress")));
    }));
    f.push_back(function("is_mounted", {"devOrMountpoint"},
                         [](const Call& a) { return Value(Posix::is_mounted(a.text("devOrMountpoint"))); }));
    f.push_back(function("grant_session_access", {"username", "session_id"}, [](const Call& a) {
      Map out;
      // Copies the returned environment entries one by one into a script map.
      for (const auto& [k, v] : Posix::grant_session_access(a.text("username"), a.text("session_id"))) out.set(k, v);
      return Value(std::move(out));
    }));
  } else {
    // The facade's own names.
    f.push_back(function("getDirectorySize", {"path"}, [](const Call& a) { return Value(getDirectorySize(Value(a.text("path")))); }));
    // The path is turned into text first and then wrapped again, because the native function takes
    // a script value; something that cannot become text is thus refused by the conversion.
    f.push_back(function("getSize", {"path"}, [](const Call& a) { return Value(getSize(Value(a.text("path")))); }));
    f.push_back(function("countFiles", {"path"}, [](const Call& a) { return Value(countFiles(Value(a.text("path")))); }));
    f.push_back(function("getCountAndSize", {"path"}, [](const Call& a) {
      // The count comes first and the size second, and scripts unpack the tuple in that order.
      auto [count, size] = getCountAndSize(Value(a.text("path")));
      return Value::tuple({count, size});
    }));
    // The mode is octal: 0750 is 488 in decimal and lets the owner read, write and enter, the
    // group read and enter, and others nothing. A script that passes decimal 750 asks for
    // different bits.
    f.push_back(function("mkdir", {"newDir", {"mode", 0750}}, [](const Call& a) {
      return none([&] { mkdir(Value(a.text("newDir")), a.integer<int>("mode")); });
    }));
    f.push_back(function("copy", {"src", "dst", {"progressSubject", Value()}},
                         [](const Call& a) { return none([&] { copy(Value(a.text("src")), Value(a.text("dst")), progressSubject(a)); }); }));
    f.push_back(function("hardwarePredefinedInventory", {"config", {"zuvoValues", Value(Map{})}}, [](const Call& a) {
      return Value(hardwarePredefinedInventory(a["config"], common::forceDict(a["zuvoValues"])));
    }));
  }
  return f;
}

// The hook registry as one list object of the facade, which the platform
// layers offer as theirs: editing the list (append, remove, ...) changes
// which hooks run.
constexpr const char* kHookRegistrySource = R"PY(
import threading as _threading

_hooks_lock = _threading.RLock()


class _HookRegistry(list):
    pass


def _editing(name):
    edit = getattr(list, name)

    def change(self, *args):
        with _hooks_lock:
            edited = list(self)
            result = edit(edited, *args)
            _setHooks(edited)
            list.__init__(self, edited)
        return self if name.startswith("__i") else result

    change.__name__ = name
    return change


for _name in ("append", "extend", "insert", "remove", "pop", "clear", "sort", "reverse", "__setitem__",
              "__delitem__", "__iadd__", "__imul__"):
    setattr(_HookRegistry, _name, _editing(_name))
del _name

hooks = _HookRegistry(_hooks())


def addSystemHook(hook):
    with _hooks_lock:
        if hook not in hooks:
            hooks.append(hook)


def removeSystemHook(hook):
    with _hooks_lock:
        if hook in hooks:
            hooks.remove(hook)
)PY";

// Python by nature: execute's handle mode as a readable byte stream.
constexpr const char* kFacadeSource = R"PY(
_execute = execute


def execute(cmd, nowait=False, getHandle=False, ignoreExitCode=[], exitOnStderr=False, captureStderr=True,
            encoding=None, timeout=0, shell=True, waitForEnding=None, env={}, stdin_data=b""):
    result = _execute(cmd, nowait, getHandle, ignoreExitCode, exitOnStderr, captureStderr, encoding, timeout,
                      shell, waitForEnding, env, stdin_data)
    if isinstance(result, Process):
        import os
        return os.fdopen(result._release_stdout(), "rb")
    return result


execute.__doc__ = _execute.__doc__
)PY";

/// `facade`: the module System itself, which holds the hook registry the
/// layers offer as theirs.
Module layerModule(bool posix, bool facade = false) {
  // Builds one script module in steps: native functions, classes, re-exports and then Python
  // source that runs on top of them. The hook registry is either created here, for the facade, or
  // taken from System by name, for a layer.
  Module m;
  // The facade is unusable where no layer exists for the running system.
  try {
    // Called just to see whether it throws; its result is not used.
    systemLayer();
  } catch (const std::exception& e) {
    // The exception's text becomes the reason shown for the module, and the early return leaves it
    // without functions or classes.
    m.unavailable = e.what();
    return m;
  }
  m.functions = facadeFunctions(posix);
  // The class names must match the names given to hold, such as "Harddisk" or "Process", since
  // that is how a native object is tied to its script class.
  m.classes = {distributionClass(), sysInfoClass(), counterClass(), harddiskClass(), processClass()};
  // Carries the keys that are not facadeOnly and lacks the marker method, so a hook deriving from
  // it alone is not called for facade keys.
  m.classes.push_back(Class("SystemSpecificHook", "", hookClassSource(false)));
  // Names the class above as its base and adds the facade keys together with the marker. The Posix
  // module does not offer it.
  if (!posix) m.classes.push_back(Class("SystemHook", "SystemSpecificHook", hookClassSource(true)));
  m.reexports = {{"CommandNotFoundException", "Exceptions.CommandNotFoundException"}};
  // This source keeps the native execute as _execute and puts a Python function in its place. The
  // twelve arguments are passed on by position, so a parameter added to the native entry must be
  // added there at the same place. For a Process result it takes the pipe and returns it as a
  // file; the Process is then dropped, and its destructor leaves the reaping to a thread if the
  // child still runs.
  m.pythonSource = kFacadeSource;
  if (facade) {
    // Each edit works on a copy, passes the copy to _setHooks and updates the visible list last,
    // so a refused item leaves list and registry as they were. The lock is reentrant because
    // addSystemHook holds it while append takes it again. The in-place operators return the list,
    // since Python assigns their result back to the name. The list is filled once, when this
    // source runs, and every edit writes it back whole.
    m.pythonSource += kHookRegistrySource;
  } else {
    // The very same registry as the facade's.
    for (const char* name : {"hooks", "addSystemHook", "removeSystemHook"})
      m.reexports.emplace_back(name, std::string("System.") + name);
  }
  // These constants exist just in System.Posix; the facade and the other layers do not carry them.
  if (posix) {
    m.constants.set("GEO_OVERWRITE_SO", std::string(Posix::GEO_OVERWRITE_SO));
    m.constants.set("BIN_WHICH", std::string(Posix::BIN_WHICH));
    m.constants.set("DHCLIENT_LEASES_FILE", std::string(Posix::DHCLIENT_LEASES_FILE));
    List exclude;
    for (auto dir : Posix::LD_LIBRARY_EXCLUDE_LIST) exclude.emplace_back(dir);
    m.constants.set("LD_LIBRARY_EXCLUDE_LIST", Value(std::move(exclude)));
    m.constants.set("x86_64", Posix::x86_64);
  }
  return m;
}

}  // namespace

// The one module built with facade true, and so the one that creates the hook registry. The layers
// re-export its hooks, addSystemHook and removeSystemHook, which means that a hook added through
// either is the same registration.
Module systemModule() { return layerModule(false, true); }

// Offers the parser for a secure boot variable's payload on its own, so that it can be used on
// data already at hand. It is built without asking systemLayer and is therefore not tied to the
// running system.
Module systemUtilModule() {
  Module m;
  m.functions = {
      function("_get_secure_boot_certificates_from_efivar_payload", {Param::data("payload")},
               [](const Call& a) {
                 const Value& payload = a["payload"];
                 // Bytes are viewed in place and other input goes through dataText. If that text
                 // is a temporary, it lasts until the end of this full expression, which covers
                 // the parsing and the conversion to PEM; storing the view in a variable first
                 // could leave it dangling.
                 return certificates(_get_secure_boot_certificates_from_efivar_payload(
                     payload.isBytes() ? std::string_view(payload.asBytes().data) : std::string_view(a.dataText("payload"))));
               }),
  };
  return m;
}

// Chooses by the running system whether a layer is offered. A refused layer still yields a module,
// one that carries the reason, in place of an exception here.
Module systemPlatformModule(const std::string& layer) {
  const std::string running(common::SYSTEM());
  // Posix is decided first, since it names no single system: it is refused on Windows and
  // otherwise built with the extra Posix names.
  if (layer == "Posix") {
    if (running == "windows") return unavailableModule("The POSIX layer is not offered on Windows");
    return layerModule(true);
  }
  // A layer name other than Linux or Darwin counts as windows, so a caller must spell these two
  // exactly.
  const std::string wanted = layer == "Linux" ? "linux" : layer == "Darwin" ? "darwin" : "windows";
  // Asking for Linux on a darwin system ends here, with a message that names both the layer and
  // the running system.
  if (wanted != running)
    return unavailableModule("The " + layer + " layer is offered only where the running system is " + layer +
                                 " (this system is " + systemName() + ")");
  // Reached just when the running system is windows as well, because the check above has already
  // turned away the other cases.
  if (wanted == "windows")
    return unavailableModule("The Windows layer's operations need the Windows API, which this build does not have");
  // Linux and Darwin get the same functions and classes as the facade, but take the hook list from
  // it and make none of their own.
  return layerModule(false);
}

}  // namespace zuvo::legacy::scripts
