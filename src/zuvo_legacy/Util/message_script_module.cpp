// What scripts reach as ZUVO.Util.Message: the subjects, and observers that
// scripts write themselves (any object with the observer methods it cares
// about; the observer classes here are bases whose methods do nothing).
#include <algorithm>
#include <list>
#include <mutex>
#include <set>
#include <vector>

#include "zuvo_legacy/Util/message.hpp"
#include "zuvo_legacy/script_table.hpp"
#include "zuvocommon/types/coercion.hpp"

namespace zuvo::legacy::scripts {

namespace {

using common::forceInt;

// Gives scripts choice indexes as a list of integers, in the same order; intList goes the other
// way.
Value ints(const std::vector<std::int64_t>& items) {
  List out;
  for (auto i : items) out.emplace_back(i);
  return Value(std::move(out));
}

// Takes each item through forceInt and keeps order and duplicates: a script's [2, 0, 2] arrives as
// 2, 0, 2. Nothing here compares an index with the number of choices.
std::vector<std::int64_t> intList(const Value& v) {
  std::vector<std::int64_t> out;
  for (const Value& item : common::forceList(v)) out.push_back(forceInt(item));
  return out;
}

/// A subject as a script sees it during a call: shared when the subject is
/// owned by a shared pointer, else lent for the call.
Value subjectValue(Subject& subject, const std::shared_ptr<Loan>& loan) {
  // getClass is virtual, so the script sees the class of the actual object: a relay that reports a
  // change is handed over as "MessageSubjectProxy", not as "Subject".
  return handOver(subject.getClass(), subject, loan);
}

/// A script's observer attached to a subject: each notification goes to
/// the method of that name when the object has one. The subject keeps it
/// while it is attached.
class ForeignObserver final : public ChoiceObserver, public ProgressObserver {
 public:
  // Shares ownership of the script object, which therefore lives at least as long as this
  // observer.
  explicit ForeignObserver(std::shared_ptr<Foreign> target) : target_(std::move(target)) {}
  // Returned by reference on purpose: visitKeptScriptObjects reads the use count of this very
  // pointer, and a copy would raise it from 1 to 2.
  const std::shared_ptr<Foreign>& target() const { return target_; }
  void messageChanged(Subject& subject, const std::string& message) override {
    forward("messageChanged", subject, {message});
  }
  void selectedIndexesChanged(Subject& subject, const std::vector<std::int64_t>& indexes) override {
    forward("selectedIndexesChanged", subject, {ints(indexes)});
  }
  void choicesChanged(Subject& subject, const std::vector<std::string>& choices) override {
    forward("choicesChanged", subject, {texts(choices)});
  }
  void progressChanged(Subject& subject, std::int64_t state, double percent, double timeSpend, std::int64_t timeLeft,
                       std::int64_t speed) override {
    // The order must match the script method's parameters after `subject`, because the values are
    // passed by position.
    forward("progressChanged", subject, {state, percent, timeSpend, timeLeft, speed});
  }
  void endChanged(Subject& subject, std::int64_t end) override { forward("endChanged", subject, {end}); }

 private:
  // Common path of the five notifications: `rest` holds the arguments after the subject and is
  // taken by value so that its items can be moved. Nothing is caught here, so an exception from
  // the script's method travels through Subject::notify, which then skips the remaining observers.
  void forward(const char* name, Subject& subject, List rest) {
    // Asked at each notification rather than at attach time, and before any loan is made, so an
    // object pays little for the notifications it does not handle.
    if (!target_->hasMethod(name)) return;
    // Must stay in scope until callMethod has returned: a subject that no shared pointer owns is
    // only lent to the script, and the loan belongs to this scope.
    LoanScope scope;
    List args{subjectValue(subject, scope.loan())};
    for (Value& v : rest) args.push_back(std::move(v));
    target_->callMethod(name, std::move(args));
  }
  std::shared_ptr<Foreign> target_;
};

/// Serialises the attach and detach calls of scripts (a look for the same
/// observer, then the change).
std::mutex& attachMutex() {
  // Allocated once and never deleted, so the mutex is still usable by calls that run while static
  // objects are being destroyed. One mutex serves all subjects because refuseRing looks at several
  // of them in one go.
  static auto* m = new std::mutex;
  return *m;
}

/// A relay subject passed as observer (the subject it observes keeps it
/// while attached); null for anything else.
std::shared_ptr<MessageObserver> relayOf(const Value& v) {
  // A null result means "not a native subject", and the callers then treat the value as an
  // observer written in the script.
  if (!v.isObject()) return nullptr;
  auto* held = dynamic_cast<Held<Subject>*>(v.asObject().get());
  if (!held) return nullptr;
  // A subject that is not also an observer, such as a plain ProgressSubject, is refused here
  // instead of being tried as a script's observer.
  auto* observer = dynamic_cast<MessageObserver*>(held->object().get());
  if (!observer) throw TypeError("Not an observer: " + v.repr());
  // Aliasing pointer: it points at the observer base but shares the subject's own use count. While
  // the script still holds the relay, that count is above 1, which visitKeptScriptObjects relies
  // on.
  return std::shared_ptr<MessageObserver>(held->object(), observer);
}

/// ValueError when `relay`, attached to `subject`, would publish to itself:
/// it is the subject, or one of the relays that `subject`'s changes reach
/// through relays kept as observers. Such a ring would also keep itself
/// alive after the script dropped it.
void refuseRing(const Subject& subject, const std::shared_ptr<MessageObserver>& relay) {
  // An observer that is no subject publishes nothing onward, so it cannot close a ring.
  auto* start = dynamic_cast<const Subject*>(relay.get());
  if (!start) return;
  // Depth-first walk downstream from the relay. Example: relay A keeps relay B, and B keeps S.
  // Attaching A to S takes A, then B, then S from the list, and S equals `subject`, so the call is
  // refused. Attaching a relay to itself is caught in the first round.
  std::vector<const Subject*> pending{start};
  std::vector<const Subject*> seen;
  while (!pending.empty()) {
    const Subject* at = pending.back();
    pending.pop_back();
    if (at == &subject)
      throw ValueError(start->getClass() + " '" + start->getId() + "' cannot observe " + subject.str() +
                       ": it would publish its own changes to itself");
    // A relay reachable by two paths is expanded once, which also ends the walk if the relays
    // already form a ring that does not include `subject`.
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) continue;
    seen.push_back(at);
    // Follows only observers attached by shared pointer; those attached by plain pointer are not
    // in this list. A ForeignObserver is not a Subject, so the walk stops at it.
    for (const auto& kept : at->keptObservers())
      if (auto* next = dynamic_cast<const Subject*>(kept.get())) pending.push_back(next);
  }
}

/// The observer of the subject that stands for the script's `foreign`
/// object, or null.
MessageObserver* attachedForeign(const Subject& s, const std::shared_ptr<Foreign>& foreign) {
  // Compares the script objects with equals, not the addresses of their wrappers. The result is a
  // plain pointer owned by the subject's list, so callers hold attachMutex from this lookup until
  // they have used it.
  for (const auto& kept : s.keptObservers())
    if (auto* mine = dynamic_cast<ForeignObserver*>(kept.get()); mine && mine->target()->equals(*foreign)) return mine;
  return nullptr;
}

std::shared_ptr<Foreign> foreignObserver(const Value& v) { return foreignObject(v, "an observer"); }

/// A subject a script passed, held for the use (see heldObject).
std::shared_ptr<Subject> subjectOf(const Value& v) {
  // A value that is no object, an object that is no Instance and an instance that holds no subject
  // all fall through to the same TypeError.
  if (v.isObject())
    if (auto* instance = dynamic_cast<Instance*>(v.asObject().get()))
      if (auto subject = heldObject<Subject>(*instance)) return subject;
  throw TypeError("Not a subject: " + v.repr());
}

template <class T>
Method subjectMethod(std::string name, const std::vector<Param>& params, std::function<Value(T&, const Call&)> run) {
  // Every kind of subject is held as Subject, so the method is registered for Subject and the kind
  // is found at call time. The cast has to be dynamic: MessageSubject is a virtual base of the
  // choice and progress kinds, and C++ allows no static_cast down from a virtual base.
  return method<Subject>(std::move(name), params, [run = std::move(run)](Subject& s, const Call& call) {
    auto* object = dynamic_cast<T*>(&s);
    if (!object) throw TypeError("Not a " + s.getClass() + " operation");
    return run(*object, call);
  });
}

SubjectOptions optionsOf(const Call& a) {
  // A keyword that is absent leaves the default of SubjectOptions in place, so multiValue and
  // fireAlways stay true unless the script says otherwise. Keywords not looked up below, such as
  // "percent" or "callbacks", are passed over here without an error.
  SubjectOptions o;
  const Map& k = a.keywords();
  if (auto* v = k.find("message")) o.message = checkedText(*v, "argument 'message'");
  if (auto* v = k.find("severity")) o.severity = checkedInteger<std::int64_t>(*v, "argument 'severity'");
  if (auto* v = k.find("multiValue")) o.multiValue = common::forceBool(*v);
  if (auto* v = k.find("choices")) o.choices = textList(*v, "argument 'choices'");
  if (auto* v = k.find("selectedIndexes")) o.selectedIndexes = intList(*v);
  if (auto* v = k.find("end")) o.end = checkedInteger<std::int64_t>(*v, "argument 'end'");
  if (auto* v = k.find("fireAlways")) o.fireAlways = common::forceBool(*v);
  return o;
}

template <class T>
Function subjectConstructor(const std::string& name) {
  // Only `id` is required. Whatever comes in through "**args" is read by optionsOf. `name` is
  // captured by value because the constructor runs long after this function has returned.
  return function(name, {"id", {"type", ""}, {"title", ""}, "**args"}, [name](const Call& a) {
    // The object is made as T but held as Subject, the form that relayOf casts to. Being owned by
    // a shared pointer from the start, it can be shared with scripts in later notifications
    // instead of lent.
    return hold<Subject>(name, std::shared_ptr<Subject>(std::make_shared<T>(a.text("id"), a.text("type"),
                                                                            a.text("title"), optionsOf(a))));
  });
}

Class subjectClass() {
  Class c("Subject");
  c.constructor = subjectConstructor<Subject>("Subject");
  // Registers directly for Subject, without the cast of subjectMethod, since these operations
  // exist on every kind.
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(Subject&, const Call&)> run) {
    c.methods.push_back(method<Subject>(name, p, std::move(run)));
  };
  // Virtual call: on a relay it runs the reset of the progress side.
  m("reset", {}, [](Subject& s, const Call&) { return none([&] { s.reset(); }); });
  // Gives the native class name. For a script's own subclass that is the native class beneath it,
  // unlike the text form below.
  m("getClass", {}, [](Subject& s, const Call&) { return Value(s.getClass()); });
  m("getId", {}, [](Subject& s, const Call&) { return Value(s.getId()); });
  m("getType", {}, [](Subject& s, const Call&) { return Value(s.getType()); });
  m("getTitle", {}, [](Subject& s, const Call&) { return Value(s.getTitle()); });
  m("setTitle", {"title"}, [](Subject& s, const Call& a) { return none([&] { s.setTitle(a.text("title")); }); });
  m("serializable", {}, [](Subject& s, const Call&) { return Value(s.serializable()); });
  m("attachObserver", {"observer"}, [](Subject& s, const Call& a) {
    // Done before the lock is taken, as it looks only at the argument and may throw.
    auto relay = relayOf(a["observer"]);
    // Covers check and change together. Without it, one thread attaching relay A to B and another
    // attaching B to A could both pass refuseRing and then close the ring.
    std::lock_guard lock(attachMutex());
    if (relay) {
      refuseRing(s, relay);
      // A relay yields the same observer address each time, so attachObserver itself ignores a
      // second attach.
      s.attachObserver(relay);
    } else {
      auto foreign = foreignObserver(a["observer"]);
      // A new ForeignObserver has a new address, which the duplicate check inside attachObserver
      // could not recognise. The lookup by script object is what keeps a twice attached observer
      // from being told twice.
      if (!attachedForeign(s, foreign)) s.attachObserver(std::make_shared<ForeignObserver>(foreign));
    }
    return Value();
  });
  m("detachObserver", {"observer"}, [](Subject& s, const Call& a) {
    auto relay = relayOf(a["observer"]);
    std::lock_guard lock(attachMutex());
    if (relay) {
      // Detaching goes by address, and relayOf gives the same one as at attach time.
      s.detachObserver(relay.get());
    } else if (auto* observer = attachedForeign(s, foreignObserver(a["observer"]))) {
      // Reached only when the script object was found attached; detaching an observer that is not
      // attached does nothing and raises no error.
      s.detachObserver(observer);
    }
    return Value();
  });
  // The text form names the object's own class, a script's subclass too.
  c.pythonSource = R"PY(
    def __str__(self):
        return f"<{type(self).__name__} type: {self.getType()}, id: {self.getId()}>"
)PY";
  return c;
}

Class messageSubjectClass() {
  Class c("MessageSubject", "Subject");
  c.constructor = subjectConstructor<MessageSubject>("MessageSubject");
  c.methods.push_back(subjectMethod<MessageSubject>("setMessage", {"message", {"severity", 0}},
                                                    [](MessageSubject& s, const Call& a) {
                                                      return none([&] {
                                                        s.setMessage(a.text("message"), a.integer("severity"));
                                                      });
                                                    }));
  c.methods.push_back(subjectMethod<MessageSubject>("getMessage", {}, [](MessageSubject& s, const Call&) {
    return Value(s.getMessage());
  }));
  c.methods.push_back(subjectMethod<MessageSubject>("getSeverity", {}, [](MessageSubject& s, const Call&) {
    return Value(s.getSeverity());
  }));
  return c;
}

/// The operations of a choice subject (relays have them too).
std::vector<Method> choiceMethods() {
  using C = ChoiceSubject;
  // Only a carrier for the method list; its name is not used. The methods are shared because a
  // script's MessageSubjectProxy has ProgressSubject as its single base, while the C++ relay
  // derives from both kinds.
  Class c("ChoiceSubject");
  c.methods.push_back(subjectMethod<C>("getMultiValue", {}, [](C& s, const Call&) { return Value(s.getMultiValue()); }));
  c.methods.push_back(subjectMethod<C>("setSelectedIndexes", {"selectedIndexes"}, [](C& s, const Call& a) {
    return none([&] { s.setSelectedIndexes(intList(a["selectedIndexes"])); });
  }));
  c.methods.push_back(subjectMethod<C>("getSelectedIndexes", {}, [](C& s, const Call&) { return ints(s.getSelectedIndexes()); }));
  c.methods.push_back(subjectMethod<C>("setChoices", {"choices"}, [](C& s, const Call& a) {
    return none([&] { s.setChoices(a.texts("choices")); });
  }));
  c.methods.push_back(subjectMethod<C>("getChoices", {}, [](C& s, const Call&) { return texts(s.getChoices()); }));
  c.methods.push_back(subjectMethod<C>("selectChoice", {}, [](C& s, const Call&) { return none([&] { s.selectChoice(); }); }));
  c.methods.push_back(subjectMethod<C>("setCallbacks", {"callbacks"}, [](C& s, const Call& a) {
    // Built completely before the subject is touched: if the third of three entries is not
    // callable, the TypeError leaves the callbacks set earlier unchanged.
    std::vector<ChoiceCallback> callbacks;
    for (const Value& v : common::forceList(a["callbacks"])) {
      if (!v.isObject()) throw TypeError("Not a callable: " + v.repr());
      auto target = std::dynamic_pointer_cast<Foreign>(v.asObject());
      if (!target) throw TypeError("Not a callable: " + v.repr());
      // The lambda shares ownership of the script's callable, so it stays alive as long as the
      // subject holds the callback. The text form is taken now, not when the choice is selected.
      callbacks.push_back({v.repr(), [target](ChoiceSubject& subject) {
                             // A new scope for each run, so a subject that is only lent is lent
                             // for that one callback.
                             LoanScope scope;
                             target->call({subjectValue(subject, scope.loan())});
                           }});
    }
    return none([&] { s.setCallbacks(std::move(callbacks)); });
  }));
  return c.methods;
}

Class choiceSubjectClass() {
  Class c("ChoiceSubject", "MessageSubject");
  c.constructor = subjectConstructor<ChoiceSubject>("ChoiceSubject");
  c.methods = choiceMethods();
  return c;
}

/// ChoiceSubjectProxy and ProgressSubjectProxy differ from their base only
/// by name.
template <class T>
Class relayClass(const std::string& name) {
  // No methods of its own are needed: those inherited from MessageSubjectProxy cast to that C++
  // class, from which T derives.
  Class c(name, "MessageSubjectProxy");
  c.constructor = subjectConstructor<T>(name);
  return c;
}

/// A relay: a progress subject with the choice operations, and an observer
/// that scripts may also call directly.
Class messageSubjectProxyClass() {
  using R = MessageSubjectProxy;
  Class c("MessageSubjectProxy", "ProgressSubject");
  c.constructor = subjectConstructor<R>("MessageSubjectProxy");
  // Starts from the choice operations; the progress and message operations come through the script
  // base classes.
  c.methods = choiceMethods();
  auto m = [&c](const char* method, std::vector<Param> p, std::function<Value(R&, const Call&)> run) {
    c.methods.push_back(subjectMethod<R>(method, p, std::move(run)));
  };
  m("messageChanged", {"subject", "message"}, [](R& r, const Call& a) {
    // The shared pointer returned by subjectOf is a temporary that lasts to the end of this
    // statement, so the subject stays alive for the whole call. The other callbacks below rely on
    // the same.
    return none([&] { r.messageChanged(*subjectOf(a["subject"]), a.text("message")); });
  });
  m("selectedIndexesChanged", {"subject", "selectedIndexes"}, [](R& r, const Call& a) {
    return none([&] { r.selectedIndexesChanged(*subjectOf(a["subject"]), intList(a["selectedIndexes"])); });
  });
  m("choicesChanged", {"subject", "choices"}, [](R& r, const Call& a) {
    return none([&] { r.choicesChanged(*subjectOf(a["subject"]), a.texts("choices")); });
  });
  m("progressChanged", {"subject", "state", "percent", "timeSpend", "timeLeft", "speed"}, [](R& r, const Call& a) {
    return none([&] {
      r.progressChanged(*subjectOf(a["subject"]), a.integer("state"), common::forceFloat(a["percent"]),
                        common::forceFloat(a["timeSpend"]), a.integer("timeLeft"), a.integer("speed"));
    });
  });
  m("endChanged", {"subject", "end"}, [](R& r, const Call& a) {
    return none([&] { r.endChanged(*subjectOf(a["subject"]), a.integer("end")); });
  });
  return c;
}

Class progressSubjectClass() {
  using P = ProgressSubject;
  Class c("ProgressSubject", "MessageSubject");
  c.constructor = subjectConstructor<P>("ProgressSubject");
  auto m = [&c](const char* name, std::vector<Param> p, std::function<Value(P&, const Call&)> run) {
    c.methods.push_back(subjectMethod<P>(name, p, std::move(run)));
  };
  m("setEndChangable", {"endChangable"}, [](P& s, const Call& a) {
    return none([&] { s.setEndChangable(common::forceBool(a["endChangable"])); });
  });
  m("setEnd", {"end"}, [](P& s, const Call& a) { return none([&] { s.setEnd(a.integer("end")); }); });
  m("setState", {"state"}, [](P& s, const Call& a) { return none([&] { s.setState(a.integer("state")); }); });
  // A script that called getState and then setState would leave a gap in which another thread's
  // step could be lost; this is one operation.
  m("addToState", {"amount"}, [](P& s, const Call& a) { return none([&] { s.addToState(a.integer("amount")); }); });
  // Each getter is a call of its own, so figures read one after another may belong to different
  // moments while a worker changes the subject.
  m("getEnd", {}, [](P& s, const Call&) { return Value(s.getEnd()); });
  m("getState", {}, [](P& s, const Call&) { return Value(s.getState()); });
  m("getPercent", {}, [](P& s, const Call&) { return Value(s.getPercent()); });
  m("getTimeSpend", {}, [](P& s, const Call&) { return Value(s.getTimeSpend()); });
  m("getTimeLeft", {}, [](P& s, const Call&) { return Value(s.getTimeLeft()); });
  m("getSpeed", {}, [](P& s, const Call&) { return Value(s.getSpeed()); });
  return c;
}

// The observer bases: every method does nothing.
constexpr const char* kMessageObserver = R"PY(
    def messageChanged(self, subject, message):
        pass
)PY";
// messageChanged is not repeated here: it comes from MessageObserver, named as the base where the
// module is put together.
constexpr const char* kChoiceObserver = R"PY(
    def selectedIndexesChanged(self, subject, selectedIndexes):
        pass

    def choicesChanged(self, subject, choices):
        pass
)PY";
// The parameter names and their order mirror what ForeignObserver passes by position.
constexpr const char* kProgressObserver = R"PY(
    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        pass

    def endChanged(self, subject, end):
        pass
)PY";

// An observer of a changing list of subjects (it attaches itself to each).
constexpr const char* kSubjectsObserver = R"PY(
class SubjectsObserver(ChoiceObserver, ProgressObserver):
    def __init__(self):
        self._subjects = []

    def _subjectList(self):
        return self.__dict__.setdefault("_subjects", [])

    def setSubjects(self, subjects):
        for subject in self._subjectList():
            subject.detachObserver(self)
        self._subjects = list(subjects)
        for subject in self._subjects:
            subject.attachObserver(self)
        self.subjectsChanged(self._subjects)

    def addSubject(self, subject):
        subjects = self._subjectList()
        if not any(s is subject for s in subjects):
            subjects.append(subject)
            subject.attachObserver(self)
        self.subjectsChanged(subjects)

    def removeSubject(self, subject):
        subjects = self._subjectList()
        for i, s in enumerate(subjects):
            if s is subject:
                subject.detachObserver(self)
                del subjects[i]
                break
        self.subjectsChanged(subjects)

    def getSubjects(self):
        return self._subjectList()

    def subjectsChanged(self, subjects):
        pass
)PY";

// A relay of a script's own class that overrides a callback is told of the
// changes it observes through its overrides: the subject keeps a teller
// that calls the relay's methods (the relay's own, unless overridden),
// one per relay, so that detaching finds it.
constexpr const char* kRelayOverrides = R"PY(

_RELAY_CALLBACKS = ("messageChanged", "selectedIndexesChanged", "choicesChanged", "progressChanged", "endChanged")


class _RelayTeller:
    __slots__ = ("relay", "__weakref__")

    def __init__(self, relay):
        self.relay = relay

    def messageChanged(self, subject, message):
        self.relay.messageChanged(subject, message)

    def selectedIndexesChanged(self, subject, selectedIndexes):
        self.relay.selectedIndexesChanged(subject, selectedIndexes)

    def choicesChanged(self, subject, choices):
        self.relay.choicesChanged(subject, choices)

    def progressChanged(self, subject, state, percent, timeSpend, timeLeft, speed):
        self.relay.progressChanged(subject, state, percent, timeSpend, timeLeft, speed)

    def endChanged(self, subject, end):
        self.relay.endChanged(subject, end)


def _observing(observer):
    if not isinstance(observer, MessageSubjectProxy):
        return observer
    cls = type(observer)
    if not any(getattr(cls, name) is not getattr(MessageSubjectProxy, name) for name in _RELAY_CALLBACKS):
        return observer
    teller = observer.__dict__.get("_zuvo_teller")
    if teller is None:
        teller = observer.__dict__.setdefault("_zuvo_teller", _RelayTeller(observer))
    return teller


_native_attach = Subject.attachObserver
_native_detach = Subject.detachObserver


def attachObserver(self, observer):
    return _native_attach(self, _observing(observer))


def detachObserver(self, observer):
    return _native_detach(self, _observing(observer))


attachObserver.__name__ = "attachObserver"
detachObserver.__name__ = "detachObserver"
Subject.attachObserver = attachObserver
Subject.detachObserver = detachObserver
del attachObserver, detachObserver
)PY";

}  // namespace

// None is a valid answer for "no subject" and gives an empty SubjectUse. `callersLoan` is handed
// on to heldObject, which decides about subjects that are on loan.
SubjectUse progressSubjectOf(const Value& v, const Loan* callersLoan) {
  if (v.isNone()) return SubjectUse();
  if (v.isObject())
    if (auto* instance = dynamic_cast<Instance*>(v.asObject().get()))
      if (std::shared_ptr<Subject> subject = heldObject<Subject>(*instance, callersLoan))
        if (auto* progress = dynamic_cast<ProgressSubject*>(subject.get()))
          return SubjectUse(std::shared_ptr<ProgressSubject>(std::move(subject), progress));
  // Also reached by a subject of another kind: a MessageSubject is found by heldObject but fails
  // the cast to ProgressSubject.
  throw TypeError("Not a ProgressSubject: " + v.repr());
}

// For callers that store the subject beyond the call. A lent instance is recognised by its lender
// and refused before any conversion, because its subject may be gone once the lending call ends.
// `what` opens the error text.
std::shared_ptr<ProgressSubject> keptProgressSubjectOf(const Value& v, std::string_view what) {
  if (v.isObject())
    if (auto* instance = dynamic_cast<Instance*>(v.asObject().get()); instance && instance->lender())
      throw ValueError(std::string(what) + ": the " + instance->className() +
                       " was lent to the script for one call and cannot be kept beyond it; pass a subject the "
                       "script made");
  // None skips the loan check above, as it is not an object, and is handled by progressSubjectOf.
  return progressSubjectOf(v).shared();
}

void visitKeptScriptObjects(Subject& subject, const std::function<void(Foreign&)>& visit) {
  // A relay that the subject alone keeps is the subject's too, with what it
  // keeps: a chain of relays whose last one keeps a script's observer that
  // holds the first is a cycle the collector finds so. Walked with a list,
  // not the machine's stack: chains may be long.
  std::vector<std::shared_ptr<Subject>> relays;
  // Starts with the subject itself, so a chain of relays that leads back to it is not walked
  // again.
  std::set<const Subject*> seen{&subject};
  // Used for the subject and for each relay found. Relays are only queued here, since this runs
  // under the lock of `of`; their own observers are visited after that lock is released.
  auto visitObservers = [&](const Subject& of) {
    // Uses visitKeptObservers rather than keptObservers because the latter returns copies, and
    // each copy would raise the use counts tested below.
    of.visitKeptObservers([&](const std::shared_ptr<MessageObserver>& kept) {
      // Only what nothing else shares is the subject's alone to hand over.
      if (kept.use_count() != 1) return;
      if (auto* mine = dynamic_cast<ForeignObserver*>(kept.get())) {
        // Both counts must be 1: the subject alone keeps the observer, and the observer alone
        // holds this reference to the script object.
        if (mine->target().use_count() == 1) visit(*mine->target());
      } else if (auto* relay = dynamic_cast<Subject*>(kept.get()); relay && seen.insert(relay).second) {
        // Shares ownership, so the relay outlives the lock even if it is detached before its turn.
        // This raises its use count to 2, which no longer matters since the count was tested
        // above.
        relays.emplace_back(kept, relay);
      }
    });
  };
  // Example: the subject alone keeps relay A, A alone keeps relay B, and B keeps a script's
  // observer. This call queues A, the loop then queues B, and B's turn visits the script object.
  // If the script still held B, its count would be 2 and the walk would end at A.
  visitObservers(subject);
  while (!relays.empty()) {
    // Held in a local for the whole round, because visitObservers may grow the list and the entry
    // is removed from it at once.
    const std::shared_ptr<Subject> relay = std::move(relays.back());
    relays.pop_back();
    visitObservers(*relay);
  }
}

// Makes a new observer at each call, even for the same script object, so two results never compare
// equal by address. Whoever attaches the result by plain pointer must keep the shared pointer
// while it is attached.
std::shared_ptr<ProgressObserver> progressObserverOf(const Value& v) {
  if (v.isNone()) return nullptr;
  return std::make_shared<ForeignObserver>(foreignObserver(v));
}

Module utilMessageModule() {
  Module m;
  // Each class is listed after the one it names as its base. Add new classes before the loop
  // below, which sets `entering` only on those already in the list.
  m.classes = {subjectClass(), messageSubjectClass(), choiceSubjectClass(), progressSubjectClass()};
  // The observer classes have no native constructor: they consist of the script source given as
  // third argument, and attached instances are reached through ForeignObserver.
  m.classes.emplace_back("MessageObserver", "", kMessageObserver);
  m.classes.emplace_back("ChoiceObserver", "MessageObserver", kChoiceObserver);
  m.classes.emplace_back("ProgressObserver", "MessageObserver", kProgressObserver);
  m.classes.push_back(messageSubjectProxyClass());
  m.classes.push_back(relayClass<ChoiceSubjectProxy>("ChoiceSubjectProxy"));
  m.classes.push_back(relayClass<ProgressSubjectProxy>("ProgressSubjectProxy"));
  // Subjects guard their own state (message.hpp): calls give up the
  // interpreter lock and take no other.
  for (Class& c : m.classes) c.entering = Entering::selfGuarded;
  // The source refers to classes listed above: SubjectsObserver derives from two observer bases,
  // and the second part replaces attachObserver and detachObserver on Subject. A relay whose class
  // overrides a callback is then replaced by its teller before the native call, while a plain
  // relay passes through unchanged. setdefault keeps one teller per relay even when two threads
  // ask at once, so detaching finds the one attached.
  m.pythonSource = std::string(kSubjectsObserver) + kRelayOverrides;
  return m;
}

}  // namespace zuvo::legacy::scripts
