/*
 * Implements subjects, which hold a message, a choice or a progress state, and the observers told
 * about their changes. The notifying setters change the fields under the subject's _mutex, copy
 * what has to be reported, release the lock and only then call notify, so an observer may call
 * back into the subject. Progress updates all pass through setStateLocked, which bounds the state
 * and decides whether observers hear of it. MessageSubjectProxy is subject and observer at once:
 * it feeds what it hears into its own setters, which pass it on, and the per-thread list of
 * publishing subjects stops such relays from looping.
 */
#include "zuvo_legacy/Util/message.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <cmath>
#include <utility>

#include "zuvocommon/logging/logger.hpp"

namespace zuvo::legacy {

namespace {

const common::logging::Logger& logger() { return common::logging::get_logger("zuvo.general"); }

/// The subjects notifying their observers on this thread, innermost last.
thread_local std::vector<const Subject*> tPublishing;

template <class T>
Value toList(const std::vector<T>& items) {
  List l;
  l.reserve(items.size());
  for (const auto& i : items) l.emplace_back(i);
  return Value(std::move(l));
}

}  // namespace

// Seconds since the epoch with a fraction; the clock of a ProgressSubject whose options bring
// none.
double systemClockNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- observers

void MessageObserver::messageChanged(Subject&, const std::string&) {}
// The empty handlers let an observer override just the events it cares about.
void ChoiceObserver::selectedIndexesChanged(Subject&, const std::vector<std::int64_t>&) {}
void ChoiceObserver::choicesChanged(Subject&, const std::vector<std::string>&) {}
void ProgressObserver::progressChanged(Subject&, std::int64_t, double, double, std::int64_t, std::int64_t) {}
void ProgressObserver::endChanged(Subject&, std::int64_t) {}

// The subject list lock is never held while a subject's own lock is taken
// (attach/detach) or while observers run, so no lock order can invert.
void SubjectsObserver::setSubjects(std::vector<Subject*> subjects) {
  std::vector<Subject*> old;
  {
    // Only the exchange happens under the lock. A subject in both the old and the new list is
    // detached and attached again, which puts this observer at the end of that subject's list.
    std::lock_guard lock(_subjectsLock);
    old = std::exchange(_subjects, subjects);
  }
  for (Subject* s : old) s->detachObserver(this);
  for (Subject* s : subjects) s->attachObserver(this);
  subjectsChanged(subjects);
}

void SubjectsObserver::addSubject(Subject* subject) {
  bool added = false;
  std::vector<Subject*> now;
  {
    std::lock_guard lock(_subjectsLock);
    if (std::find(_subjects.begin(), _subjects.end(), subject) == _subjects.end()) {
      _subjects.push_back(subject);
      added = true;
    }
    // Copied under the same lock as the change, so subjectsChanged gets the list as this call left
    // it even if another thread alters it meanwhile. The hook also runs when the subject was
    // already listed.
    now = _subjects;
  }
  if (added) subject->attachObserver(this);
  subjectsChanged(now);
}

void SubjectsObserver::removeSubject(Subject* subject) {
  bool removed = false;
  std::vector<Subject*> now;
  {
    std::lock_guard lock(_subjectsLock);
    auto it = std::find(_subjects.begin(), _subjects.end(), subject);
    if (it != _subjects.end()) {
      _subjects.erase(it);
      removed = true;
    }
    now = _subjects;
  }
  // A subject that was not listed is not touched, but subjectsChanged still runs with the current
  // list.
  if (removed) subject->detachObserver(this);
  subjectsChanged(now);
}

std::vector<Subject*> SubjectsObserver::getSubjects() const {
  std::lock_guard lock(_subjectsLock);
  return _subjects;
}

void SubjectsObserver::subjectsChanged(const std::vector<Subject*>&) {}

// ------------------------------------------------------------------ Subject

Subject::Subject(std::string id, std::string type, std::string title, const SubjectOptions&)
    : _id(std::move(id)), _type(std::move(type)), _title(std::move(title)) {}

std::string Subject::getTitle() const {
  std::lock_guard lock(_mutex);
  return _title;
}

// Changes the title silently; no observer is notified.
void Subject::setTitle(std::string title) {
  std::lock_guard lock(_mutex);
  _title = std::move(title);
}

// Attaches without taking ownership: kept stays null, so the subject does not keep this observer
// alive. Observers are told apart by address, and a second attach of the same one does nothing.
void Subject::attachObserver(MessageObserver* observer) {
  std::lock_guard lock(_mutex);
  if (std::find_if(_observers.begin(), _observers.end(), [&](const Attached& a) { return a.observer == observer; }) ==
      _observers.end())
    _observers.push_back({observer, nullptr});
}

// Attaches and shares ownership, so the observer lives at least until it is detached. One that is
// already attached through the plain pointer overload stays as it is and does not become a kept
// one.
void Subject::attachObserver(std::shared_ptr<MessageObserver> observer) {
  if (!observer) return;
  std::lock_guard lock(_mutex);
  // The braces evaluate their items from left to right, so observer.get() is read before the
  // pointer is moved from.
  if (std::find_if(_observers.begin(), _observers.end(),
                   [&](const Attached& a) { return a.observer == observer.get(); }) == _observers.end())
    _observers.push_back({observer.get(), std::move(observer)});
}

void Subject::detachObserver(MessageObserver* observer) {
  std::shared_ptr<MessageObserver> kept;  // let go outside the lock: its end may call out
  // Declared after kept and therefore destroyed before it: the mutex is already free when the last
  // reference to the observer may go.
  std::lock_guard lock(_mutex);
  auto it = std::find_if(_observers.begin(), _observers.end(), [&](const Attached& a) { return a.observer == observer; });
  if (it == _observers.end()) return;
  kept = std::move(it->kept);
  _observers.erase(it);
}

// Calls visit with _mutex held and hands out the stored pointers without copying them. Use
// keptObservers for work that should run without the lock.
void Subject::visitKeptObservers(
    const std::function<void(const std::shared_ptr<MessageObserver>&)>& visit) const {
  std::lock_guard lock(_mutex);
  for (const Attached& a : _observers)
    if (a.kept) visit(a.kept);
}

// Marks the subject as notifying on this thread for as long as the guard lives. The destructor
// simply drops the last entry, so guards on one thread must end in the reverse order of their
// creation, as scoped locals do.
Subject::Publishing::Publishing(const Subject* subject) { tPublishing.push_back(subject); }
Subject::Publishing::~Publishing() { tPublishing.pop_back(); }

// Searches the whole list and not just its innermost entry, so a notification that comes back
// through several other subjects is recognised too. Notifications running on other threads do not
// count.
bool Subject::publishing() const {
  return std::find(tPublishing.begin(), tPublishing.end(), this) != tPublishing.end();
}

// The copied pointers keep the observers alive for the caller even if they are detached right
// afterwards.
std::vector<std::shared_ptr<MessageObserver>> Subject::keptObservers() const {
  std::vector<std::shared_ptr<MessageObserver>> out;
  std::lock_guard lock(_mutex);
  for (const Attached& a : _observers)
    if (a.kept) out.push_back(a.kept);
  return out;
}

// Takes the lock and leaves the content to serializableLocked, so that derived classes can add
// their fields to the same map under a single lock.
Map Subject::serializable() const {
  std::lock_guard lock(_mutex);
  return serializableLocked();
}

// The caller must hold _mutex.
Map Subject::serializableLocked() const {
  return Map{{"id", _id}, {"type", _type}, {"title", _title}, {"class", getClass()}};
}

std::string Subject::str() const { return "<" + getClass() + " type: " + _type + ", id: " + _id + ">"; }

// ----------------------------------------------------------- MessageSubject

MessageSubject::MessageSubject(std::string id, std::string type, std::string title, const SubjectOptions& options)
    : Subject(std::move(id), std::move(type), std::move(title), options),
      _message(options.message),
      _severity(options.severity) {
  logger().debug("MessageSubject '" + _id + "' created");
}

// Takes no lock itself; callers hold _mutex.
void MessageSubject::resetMessage() {
  _message.clear();
  _severity = 0;
}

// Clears message and severity without notifying observers.
void MessageSubject::reset() {
  std::lock_guard lock(_mutex);
  resetMessage();
}

void MessageSubject::setMessage(std::string message, std::int64_t severity) {
  {
    // Message and severity change together under one lock, so no reader sees the new text half
    // stored. The lock ends before the notification because an observer may ask for the severity,
    // as MessageSubjectProxy does through getSeverity.
    std::lock_guard lock(_mutex);
    _message = message;
    _severity = severity;
  }
  _notifyMessageChanged(message);
}

std::string MessageSubject::getMessage() const {
  std::lock_guard lock(_mutex);
  return _message;
}

std::int64_t MessageSubject::getSeverity() const {
  std::lock_guard lock(_mutex);
  return _severity;
}

void MessageSubject::_notifyMessageChanged(const std::string& message) {
  notify<MessageObserver>([&](MessageObserver& o) { o.messageChanged(*this, message); });
}

Map MessageSubject::serializable() const {
  std::lock_guard lock(_mutex);
  return serializableLocked();
}

// Extends the map of the base class; the caller must hold _mutex.
Map MessageSubject::serializableLocked() const {
  Map m = Subject::serializableLocked();
  m.set("message", _message);
  m.set("severity", _severity);
  return m;
}

// ------------------------------------------------------------ ChoiceSubject

ChoiceSubject::ChoiceSubject(std::string id, std::string type, std::string title, const SubjectOptions& options)
    : MessageSubject(std::move(id), std::move(type), std::move(title), options),
      _choices(options.choices),
      _selectedIndexes(options.selectedIndexes),
      _multiValue(options.multiValue),
      _callbacks(options.callbacks) {
  // A choice starts with an empty message and severity 0, whatever the options held for them.
  std::lock_guard lock(_mutex);
  resetMessage();
  logger().debug("ChoiceSubject '" + _id + "' created");
}

// Empties choices and selection but leaves the callbacks in place, and notifies nobody.
void ChoiceSubject::reset() {
  std::lock_guard lock(_mutex);
  resetMessage();
  _choices.clear();
  _selectedIndexes.clear();
  _multiValue = true;
}

void ChoiceSubject::setSelectedIndexes(const std::vector<std::int64_t>& indexes) {
  std::vector<std::int64_t> selection;
  std::unique_lock lock(_mutex);
  const auto count = static_cast<std::int64_t>(_choices.size());
  for (std::int64_t index : indexes) {
    // Indexes outside the current choices are dropped silently: with three choices, {5, -1, 2}
    // leaves {2}. If nothing valid remains, the selection becomes empty.
    if (index < 0 || index >= count) continue;
    if (std::find(selection.begin(), selection.end(), index) != selection.end()) continue;
    if (_multiValue) selection.assign(1, index);
    else selection.push_back(index);
  }
  _selectedIndexes = selection;
  lock.unlock();
  // Observers get the filtered selection that was stored, not the caller's list.
  _notifySelectedIndexesChanged(selection);
}

void ChoiceSubject::setChoices(std::vector<std::string> choices) {
  {
    std::lock_guard lock(_mutex);
    _choices = choices;
    // With nothing selected yet, the first choice becomes the selection; a selection already
    // present is left alone.
    if (!_choices.empty() && _selectedIndexes.empty()) _selectedIndexes.push_back(0);
  }
  _notifyChoicesChanged(choices);
}

bool ChoiceSubject::getMultiValue() const {
  std::lock_guard lock(_mutex);
  return _multiValue;
}

std::vector<std::int64_t> ChoiceSubject::getSelectedIndexes() const {
  std::lock_guard lock(_mutex);
  return _selectedIndexes;
}

std::vector<std::string> ChoiceSubject::getChoices() const {
  std::lock_guard lock(_mutex);
  return _choices;
}

// Callbacks belong to choices by position: selectChoice runs callback 0 for selected index 0.
void ChoiceSubject::setCallbacks(std::vector<ChoiceCallback> callbacks) {
  std::lock_guard lock(_mutex);
  _callbacks = std::move(callbacks);
}

void ChoiceSubject::selectChoice() {
  logger().debug("ChoiceSubject.selectChoice()");
  std::vector<std::int64_t> selection;
  std::vector<ChoiceCallback> callbacks;
  {
    // Works on copies so that the callbacks run without the lock and may change this subject; such
    // changes do not affect the loop already under way.
    std::lock_guard lock(_mutex);
    selection = _selectedIndexes;
    callbacks = _callbacks;
  }
  for (std::int64_t index : selection) {
    // There may be fewer callbacks than choices, so a selected index without a callback is
    // skipped.
    if (index < 0 || index >= static_cast<std::int64_t>(callbacks.size())) continue;
    const ChoiceCallback& callback = callbacks[static_cast<std::size_t>(index)];
    logger().notice("Executing callback " + callback.name);
    // An entry that has only a name is logged but calls nothing.
    if (callback.call) callback.call(*this);
  }
}

void ChoiceSubject::_notifySelectedIndexesChanged(const std::vector<std::int64_t>& indexes) {
  notify<ChoiceObserver>([&](ChoiceObserver& o) { o.selectedIndexesChanged(*this, indexes); });
}

void ChoiceSubject::_notifyChoicesChanged(const std::vector<std::string>& choices) {
  notify<ChoiceObserver>([&](ChoiceObserver& o) { o.choicesChanged(*this, choices); });
}

Map ChoiceSubject::serializable() const {
  std::lock_guard lock(_mutex);
  // Builds on the Locked variant because _mutex is already held here.
  Map m = MessageSubject::serializableLocked();
  m.set("choices", toList(_choices));
  m.set("selectedIndexes", toList(_selectedIndexes));
  return m;
}

// ---------------------------------------------------------- ProgressSubject

ProgressSubject::ProgressSubject(std::string id, std::string type, std::string title, const SubjectOptions& options)
    : MessageSubject(std::move(id), std::move(type), std::move(title), options),
      _end(std::max<std::int64_t>(options.end, 0)),
      _percent(options.percent.value_or(0)),
      _state(options.state.value_or(0)),
      _timeSpend(options.timeSpend.value_or(0)),
      _timeLeft(options.timeLeft.value_or(0)),
      _timeFired(options.timeFired.value_or(0)),
      _speed(options.speed.value_or(0)),
      _fireAlways(options.fireAlways),
      _clock(options.clock ? options.clock : Clock(systemClockNow)) {
  // Runs after the initialiser list, so _clock is set by now; the clock is asked only when the
  // options give no start time.
  _timeStarted = options.timeStarted ? *options.timeStarted : _clock();
  std::lock_guard lock(_mutex);
  resetMessage();
  logger().debug("ProgressSubject '" + _id + "' created");
}

// Returns to an end of 0 that may be changed again and restarts the time measurement; _fireAlways
// and the clock stay. Observers hear of the end first, then of the progress.
void ProgressSubject::reset() {
  std::unique_lock lock(_mutex);
  resetMessage();
  _end = 0;
  _endChangable = true;
  _percent = 0;
  _state = 0;
  _timeSpend = 0;
  _timeLeft = 0;
  _timeFired = 0;
  _speed = 0;
  _timeStarted = _clock();
  lock.unlock();
  _notifyEndChanged(0);
  _notifyProgressChanged(0, 0, 0, 0, 0);
}

void ProgressSubject::setEndChangable(bool endChangable) {
  std::lock_guard lock(_mutex);
  _endChangable = endChangable;
}

void ProgressSubject::setEnd(std::int64_t end) {
  std::unique_lock lock(_mutex);
  // While the end is fixed, the call changes nothing and notifies nobody.
  if (!_endChangable) return;
  _end = std::max<std::int64_t>(end, 0);
  const std::int64_t newEnd = _end;
  // Applies the old state again to bound it by the new end and refresh the percentage. State 80 of
  // 100 with a new end of 50 becomes state 50 at 100 percent. The progress event may be held back,
  // but endChanged is sent regardless.
  const std::optional<Values> fired = setStateLocked(_state);
  lock.unlock();
  if (fired) _notifyProgressChanged(fired->state, fired->percent, fired->timeSpend, fired->timeLeft, fired->speed);
  _notifyEndChanged(newEnd);
}

void ProgressSubject::setState(std::int64_t state) {
  std::unique_lock lock(_mutex);
  const std::optional<Values> fired = setStateLocked(state);
  lock.unlock();
  if (fired) _notifyProgressChanged(fired->state, fired->percent, fired->timeSpend, fired->timeLeft, fired->speed);
}

// Reads and writes the state under one lock, so amounts added by several threads at once are not
// lost.
void ProgressSubject::addToState(std::int64_t amount) {
  std::unique_lock lock(_mutex);
  // Beyond the range the sum stays at its end (the state is bounded by the
  // subject's end anyway).
  std::int64_t state = 0;
  // The builtin returns true when the sum does not fit. That needs a positive amount at the upper
  // end and a negative one at the lower end, so the sign tells which limit applies.
  if (__builtin_add_overflow(_state, amount, &state))
    state = amount > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  const std::optional<Values> fired = setStateLocked(state);
  lock.unlock();
  if (fired) _notifyProgressChanged(fired->state, fired->percent, fired->timeSpend, fired->timeLeft, fired->speed);
}

// Each getter locks on its own, so two calls in a row may see values from different updates;
// getValues reads them all under one lock.
#define ZUVO_LOCKED_GETTER(type, name, field) \
  type ProgressSubject::name() const {         \
    std::lock_guard lock(_mutex);              \
    return field;                              \
  }
ZUVO_LOCKED_GETTER(std::int64_t, getEnd, _end)
ZUVO_LOCKED_GETTER(std::int64_t, getState, _state)
ZUVO_LOCKED_GETTER(double, getPercent, _percent)
ZUVO_LOCKED_GETTER(double, getTimeSpend, _timeSpend)
ZUVO_LOCKED_GETTER(std::int64_t, getTimeLeft, _timeLeft)
ZUVO_LOCKED_GETTER(std::int64_t, getSpeed, _speed)
#undef ZUVO_LOCKED_GETTER

ProgressSubject::Values ProgressSubject::getValues() const {
  std::lock_guard lock(_mutex);
  return Values{_end, _state, _percent, _timeSpend, _timeLeft, _speed};
}

// Stores the state bounded to 0.._end and returns the values to report, or nullopt when observers
// need not be told. The caller must hold _mutex and send the notification after releasing it.
std::optional<ProgressSubject::Values> ProgressSubject::setStateLocked(std::int64_t state) {
  if (state <= 0) {
    state = 0;
    _percent = 0;
  } else if (state > _end) {
    state = _end;
    _percent = 100;
  }
  _state = state;

  // Limits events to one per whole clock second: updates at 100.2 and 100.9 both give 100, so the
  // second is held back. Reaching 0 or the end is reported at once, as is everything with
  // _fireAlways.
  const auto now = static_cast<std::int64_t>(std::trunc(_clock()));
  const bool fire = _fireAlways || now != _timeFired || state == 0 || state == _end;
  // The new state is already stored here, but percent, times and speed keep the values of the last
  // reported update.
  if (!fire) return std::nullopt;

  if (state == 0) _percent = 0;
  else if (_end == 0) _percent = 100;
  else _percent = 100.0 * static_cast<double>(state) / static_cast<double>(_end);

  _timeSpend = static_cast<double>(now) - _timeStarted;
  // Guards the division below; with no time elapsed, speed and estimate keep their old values.
  if (_timeSpend != 0) {
    auto speed = static_cast<std::int64_t>(static_cast<double>(state) / _timeSpend);
    // now is cut to whole seconds while _timeStarted may have a fraction, so the time spent can be
    // slightly negative: a start at 100.6 and now 100 give -0.6. The speed is then held at 0.
    _speed = std::max<std::int64_t>(speed, 0);
    // State 300 of 1000 after 10 seconds gives speed 30 and a newest estimate of 23.3 seconds;
    // with 30 as the old estimate the result is (60 + 23.3) / 3, stored as 27. At speed 0 there is
    // nothing to divide by and the old estimate stays.
    if (_speed > 0) {
      // Move the estimate a third of the way toward the newest one.
      const double newest = static_cast<double>(_end - state) / static_cast<double>(_speed);
      _timeLeft = static_cast<std::int64_t>((2.0 * static_cast<double>(_timeLeft) + newest) / 3.0);
    }
  }
  _timeFired = now;
  return Values{_end, _state, _percent, _timeSpend, _timeLeft, _speed};
}

void ProgressSubject::_notifyProgressChanged(std::int64_t state, double percent, double timeSpend,
                                             std::int64_t timeLeft, std::int64_t speed) {
  notify<ProgressObserver>(
      [&](ProgressObserver& o) { o.progressChanged(*this, state, percent, timeSpend, timeLeft, speed); });
}

void ProgressSubject::_notifyEndChanged(std::int64_t end) {
  notify<ProgressObserver>([&](ProgressObserver& o) { o.endChanged(*this, end); });
}

Map ProgressSubject::serializable() const {
  std::lock_guard lock(_mutex);
  Map m = MessageSubject::serializableLocked();
  m.set("end", _end);
  m.set("state", _state);
  m.set("percent", _percent);
  m.set("timeSpend", _timeSpend);
  m.set("timeLeft", _timeLeft);
  m.set("speed", _speed);
  return m;
}

// Turns a plain pointer into a shared one for the length of a call. If a shared_ptr already owns
// the subject, the result shares that ownership and keeps the subject alive; null gives null.
std::shared_ptr<ProgressSubject> subjectForCall(ProgressSubject* subject) {
  if (!subject) return nullptr;
  if (std::shared_ptr<Subject> owner = subject->weak_from_this().lock())
    return std::shared_ptr<ProgressSubject>(std::move(owner), subject);
  // Points at the subject but owns nothing, so the caller must keep the subject alive while the
  // result is in use.
  return std::shared_ptr<ProgressSubject>(std::shared_ptr<void>(), subject);
}

// -------------------------------------------------------------------- relays

MessageSubjectProxy::MessageSubjectProxy(std::string id, std::string type, std::string title,
                                         const SubjectOptions& options)
    : MessageSubject(id, type, title, options),
      ProgressSubject(id, type, title, options),
      ChoiceSubject(id, type, title, options) {}

void MessageSubjectProxy::messageChanged(Subject& subject, const std::string& message) {
  // Breaks the circle when relays observe each other: if this subject's own notification led here,
  // passing it on would never end.
  if (publishing()) return;
  // The event carries only the text, so the severity is read from the source; a source that is not
  // a MessageSubject counts as severity 0.
  auto* source = dynamic_cast<MessageSubject*>(&subject);
  setMessage(message, source ? source->getSeverity() : 0);
}

void MessageSubjectProxy::selectedIndexesChanged(Subject&, const std::vector<std::int64_t>& selectedIndexes) {
  // The indexes are checked against this relay's own choices, so the choices have to arrive before
  // a selection; with no choices every index is dropped.
  if (!publishing()) setSelectedIndexes(selectedIndexes);
}

void MessageSubjectProxy::choicesChanged(Subject&, const std::vector<std::string>& choices) {
  if (!publishing()) setChoices(choices);
}

void MessageSubjectProxy::progressChanged(Subject&, std::int64_t state, double, double, std::int64_t, std::int64_t) {
  // Only the state is taken over. Percent, times and speed are worked out afresh from this relay's
  // own end, start time and clock, and its own once-per-second limit applies.
  if (!publishing()) setState(state);
}

void MessageSubjectProxy::endChanged(Subject&, std::int64_t end) {
  // Takes effect only while this relay's own end may be changed.
  if (!publishing()) setEnd(end);
}

}  // namespace zuvo::legacy
