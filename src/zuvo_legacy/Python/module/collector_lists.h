// The interpreter's collector keeps every object it tracks (lists, dicts
// holding containers, instances) linked into its generation lists, whose
// heads live in the interpreter's static state. An object still tracked
// when the interpreter has ended is therefore reachable for the leak
// checker, and a reference the library lost to it would never be reported.
#pragma once

#include <Python.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__SANITIZE_ADDRESS__)
/// Tells the leak checker that every object the collector tracks in
/// `interp` now is the interpreter's own, kept (with what it holds) until
/// the process ends. For leak-checking builds only.
void zuvo_python_keep_tracked_objects(PyInterpreterState* interp);

/// Empties the collector's generation lists of `interp`, an interpreter that
/// has ended (its state is kept in static memory, as the main one's is),
/// leaving every object that was on them untracked: each is then reachable
/// only through what holds it. For leak-checking builds only.
void zuvo_python_forget_collector_lists(PyInterpreterState* interp);
#endif

#ifdef __cplusplus
}
#endif
