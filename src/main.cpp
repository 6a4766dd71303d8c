#include "zuvoutils/dispatcher.hpp"

int main(int argc, char** argv) { return zuvo::utils::processMain(argc, argv); }

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's runtime of this compiler records each thread's
// dynamic thread-local blocks (those of the interpreter module, loaded
// later) as __tls_get_addr hands them out, and guesses a block's extent: one
// that begins 16 bytes past a page boundary is taken for the layout of an
// old C library, whose block header it reads from the 16 bytes before. Under
// its own allocator those are a chunk header: the range is wild, and the
// leak checker's scan of a thread holding such a block (a pool worker inside
// a script's job when the process ends) dies in the checker ("Tracer caught
// signal 11"), with no report. Without the interception the checker still
// finds every dynamic block, through the thread's vector of them, which the
// C library keeps in the thread's static thread-local area that it scans.
// The environment's ASAN_OPTIONS come after these and may change them.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
