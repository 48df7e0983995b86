// The one place that includes Python.h: every file of the glue layer includes
// this header, so the limited API is always in force, except in a build for
// one free-threaded interpreter, which has no limited API (the build system
// defines ZENTOV_FULL_API there).
#pragma once

#if !defined(Py_LIMITED_API) && !defined(ZENTOV_FULL_API)
#define Py_LIMITED_API 0x030C0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Note [Free threading]: the module runs without the GIL as it runs with
// it, holding no lock of its own, because no two threads ever write the same
// memory of ours:
// - a Client's texts and HMAC key, and a result object's fields, are written
//   by the call that creates the object, before any other thread can see it,
//   and only read afterwards (signing copies the key's midstates into a
//   context of the calling thread's own; copying only reads them);
// - process-wide state is made once: the module and its type objects while
//   importing (the import system runs one initialisation at a time), the
//   HMAC algorithm and PanicException in C++ function-local statics, whose
//   initialisation is thread-safe, the callback keys and their prototype dict published atomically;
// - everything else a call uses is its own, and the Python objects it reads
//   but does not own (arguments, settings, os.environ) are reached only
//   through C API calls that lock them, never through a borrowed reference
//   into a container another thread could change;
// - OpenSSL's EVP and RAND functions are thread-safe.
// So a cpXYt build declares that it does not use the GIL.
