// The meeting point of the embedded interpreter and the C++ side: value
// conversion and error translation in both directions.
//
// This header includes pybind11: only the .cpp files of this folder and of
// the code that runs Python inside the interpreter host include it, never a
// header that others include.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "zuvocommon/types/value.hpp"

namespace zuvo::common {
class BaseObject;
}

namespace zuvo::legacy::python {

namespace py = pybind11;

/// A Python value as a Value: None, bool, int, float, str, bytes, bytearray,
/// list, tuple, set, dict (text keys, order kept), date, datetime and objects
/// of the object model, objects of the classes the script modules offer.
/// TypeError naming the Python type for anything else, unless `keepForeign`:
/// then any other object arrives as itself (a scripts::Foreign value).
Value toValue(py::handle object, bool keepForeign = false);
/// A Value as a Python value; objects become instances of their class in ZUVO.Object.
py::object toPython(const Value& value);

/// Throws the C++ error that stands for the Python error being handled:
/// the library's error classes by name (along the class's MRO), the general
/// kinds (ValueError, KeyError, OSError, ...) to theirs, KeyboardInterrupt to
/// Interrupted, SystemExit to ExitRequest, anything else to RuntimeError with
/// the type and text.
[[noreturn]] void rethrowAsCpp(py::error_already_set& error);

/// The Python exception object for a C++ error: the script's own exception
/// when the error was made from one, else an instance of the error's class.
py::object pythonError(const std::exception_ptr& error);

/// A Python instance of the object's class in ZUVO.Object, sharing the object.
py::object wrapObject(std::shared_ptr<common::BaseObject> handle);

// Set up once the interpreter runs.
/// Tells the converter the library's object base class, the class table
/// (name to class) and the error classes (C++ kind name to class).
void setBridgeClasses(py::object baseObject, py::object objectClasses, py::object errorClasses);
/// Takes the interpreter lock for a call from any thread (PyGILState_Ensure)
/// unless the interpreter ends or has ended: then false, and nothing is
/// taken. The interpreter's end waits for the threads already taking it.
bool enterInterpreter(PyGILState_STATE& state);
/// Drops `object` under the interpreter lock, from any thread, also while
/// the interpreter ends (its own end frees what it held then); once the way
/// in is closed to this thread, leaves it to the interpreter untouched.
void dropScriptObject(py::object& object);
/// Closes the way in of enterInterpreter and waits until no thread is on it;
/// called without the interpreter lock, before the interpreter ends.
void closeInterpreterEntry();

/// Drops the classes of an interpreter that has ended.
void forgetBridgeClasses();
/// Turns C++ errors leaving bound functions into their Python classes.
void installErrorTranslator();
/// Makes the library importable under "ZUVO" and "zuvo_legacy" with its
/// submodules; they are built at their first import (bindings.cpp).
void registerLibrary();
/// Builds the library modules now, unless they are built or being built.
void buildLibrary();

// The script modules (scripts.cpp).
/// A script module's object (an instance of an offered class, or a
/// script's own object) as a Value; absent when `object` is neither.
std::optional<Value> scriptObjectValue(py::handle object, bool keepForeign);
/// The Python form of an object that is not of the object model.
py::object scriptObjectToPython(const ObjectPtr& object);
/// Registers the finder part that builds script modules on first import.
void registerScriptModules(py::dict finderNamespace);
/// Drops what belonged to an interpreter that has ended.
void forgetScriptModules();
/// Forgets which script object stands for which library object: called as
/// the interpreter ends, with its lock held.
void forgetScriptObjects();
/// The class standing for a C++ error kind that a script module defines.
py::object scriptErrorClass(std::string_view kind);

}  // namespace zuvo::legacy::python
