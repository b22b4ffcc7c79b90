// Script registration of the wrapper's backup and restore, after all its other methods: to a
// file through the library's file depot, or through a script object that keeps the records.
#include "api/FileDepot.h"
#include "bindings/OrvoWrapper.h"
#include "bindings/ScriptDepot.h"
#include "bindings/interpreter_lock.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

namespace {

using api::OrvoWrapper;
using Operation = bool (OrvoAPI::*)(IDepot*);

// The file depot lives on this stack frame for the whole operation, which runs on the facade
// through the member pointer with the interpreter lock released.
bool throughFile(OrvoWrapper& w, Operation operation, const std::string& path) {
    FileDepot depot(path);
    return withoutInterpreterLock([&] { return (w.facade().*operation)(&depot); });
}

// None is the null depot, which the node refuses.
bool throughScript(OrvoWrapper& w, Operation operation, const py::object& target) {
    if (target.is_none()) {
        return withoutInterpreterLock([&] { return (w.facade().*operation)(nullptr); });
    }
    // The depot calls back into the script object during the operation. raiseScriptError runs once
    // the operation has returned and the interpreter lock is held again. When it throws the
    // depot's exception, the result of the operation is never returned.
    ScriptDepot depot(target);
    bool result = withoutInterpreterLock([&] { return (w.facade().*operation)(&depot); });
    depot.raiseScriptError();
    return result;
}

// Defines the script name twice. pybind11 tries overloads in the order they were added, so a str
// argument takes the file form and any other object, None included, takes the depot form. Each
// lambda captures the member pointer by value.
void definePair(py::class_<OrvoWrapper>& c, const char* name, Operation operation, const char* fileDoc,
                const char* depotDoc) {
    c.def(
         name, [operation](OrvoWrapper& w, const std::string& path) { return throughFile(w, operation, path); },
         py::arg("path"), fileDoc)
        .def(
            name, [operation](OrvoWrapper& w, const py::object& depot) { return throughScript(w, operation, depot); },
            py::arg("depot"), depotDoc);
}

}  // namespace

// Each of the two operations gets a file form and a depot form under one script name.
void registerPersistence(py::class_<OrvoWrapper>& c) {
    definePair(c, "storeConfiguration", &OrvoAPI::storeConfiguration,
               "Writes a backup of the node's whole state (identity, drivers, known nodes, unpulled and unsent "
               "objects, options) to the file at path, replacing the previous one only once the new one is "
               "complete. True when the whole backup was kept.",
               "The same through a depot object with open(mode) (0 backup, 1 restore), write(index, data), "
               "read(index) (bytes, or None) and close(); open, write and close may return False to refuse. An "
               "exception raised by the depot ends the backup and reaches the caller. None is refused with False.");
    definePair(c, "loadConfiguration", &OrvoAPI::loadConfiguration,
               "Restores the node's state from the backup file at path, before doPerform and instead of setting the "
               "node up anew. True only when a complete, sound backup was applied; otherwise (missing, damaged, a "
               "port that cannot be bound, or the engine running) False and the node stays as it was.",
               "The same through a depot object (see storeConfiguration). An exception raised by the depot ends the "
               "restore and reaches the caller. None is refused with False.");
}

}  // namespace bindings
}  // namespace orvo
