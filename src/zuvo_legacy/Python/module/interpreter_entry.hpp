// The ways into the interpreter for threads that leave it for a while: a
// library call that gives up the interpreter lock and takes it back, and a
// call that comes in while the interpreter ends.
//
// The interpreter ends a thread that asks for its lock once it is ending, by
// pthread_exit: an unwind through the C++ frames of the call, which would
// pass noexcept destructors and touch what the interpreter has freed. So the
// host closes the way in before the interpreter ends (closeInterpreterEntry):
// from then on a thread other than the ending one that would come in is
// parked for the rest of the process (legacy::parkThisThread), quietly and
// holding what it holds; one that is inside the interpreter when it ends is
// parked by the executable's pthread_exit (zuvo_legacy/Util/thread.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace zuvo::legacy::python {

/// Whether the calling thread is the one that ends the interpreter (which
/// keeps its way in to the end).
bool isEndingThread();

/// Whether the way in is closed for the calling thread: the interpreter
/// ends, and this is not the ending thread.
bool interpreterEntryClosed();

/// Called with the interpreter lock held, where a thread would start a
/// library call: parks the thread (giving the lock up first) when the way in
/// is closed for it, as it would be parked on its way back.
void parkIfEntryClosed();

/// Gives up the interpreter lock for its scope (as pybind11's
/// gil_scoped_release) and takes it back at its end, unless the way in has
/// closed meanwhile: then the thread is parked instead.
class ReleasedInterpreter {
 public:
  ReleasedInterpreter();
  ~ReleasedInterpreter();
  ReleasedInterpreter(const ReleasedInterpreter&) = delete;
  ReleasedInterpreter& operator=(const ReleasedInterpreter&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace zuvo::legacy::python
