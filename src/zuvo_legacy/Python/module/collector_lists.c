// The collector's lists are laid out by the interpreter's own internal
// headers, which only C can include (they use C11 atomics).
#define Py_BUILD_CORE 1
#include "zuvo_legacy/Python/module/collector_lists.h"

#if defined(__SANITIZE_ADDRESS__)
#include <internal/pycore_interp.h>
#include <sanitizer/lsan_interface.h>

static void keep(PyGC_Head* head) {
  for (PyGC_Head* gc = _PyGCHead_NEXT(head); gc != head; gc = _PyGCHead_NEXT(gc)) __lsan_ignore_object(gc);
}

void zuvo_python_keep_tracked_objects(PyInterpreterState* interp) {
  for (int i = 0; i < NUM_GENERATIONS; ++i) keep(&interp->gc.generations[i].head);
  keep(&interp->gc.permanent_generation.head);
}

// Each object on the list leaves it untracked (as if never tracked: a later
// release does not touch the list), keeping its flag bits; the ring that
// linked them, which would make every one reachable from any one, is gone.
static void forget(PyGC_Head* head) {
  PyGC_Head* gc = _PyGCHead_NEXT(head);
  while (gc != head) {
    PyGC_Head* next = _PyGCHead_NEXT(gc);
    gc->_gc_next = 0;
    gc->_gc_prev &= ~_PyGC_PREV_MASK;
    gc = next;
  }
  head->_gc_next = (uintptr_t)head;
  head->_gc_prev = (uintptr_t)head;
}

void zuvo_python_forget_collector_lists(PyInterpreterState* interp) {
  for (int i = 0; i < NUM_GENERATIONS; ++i) forget(&interp->gc.generations[i].head);
  forget(&interp->gc.permanent_generation.head);
}
#endif
