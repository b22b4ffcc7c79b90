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

bool throughFile(OrvoWrapper& w, Operation operation, const std::string& path) {
    FileDepot depot(path);
    return withoutInterpreterLock([&] { return (w.facade().*operation)(&depot); });
}

// None is the null depot, which the node refuses.
bool throughScript(OrvoWrapper& w, Operation operation, const py::object& target) {
    if (target.is_none()) {
        return withoutInterpreterLock([&] { return (w.facade().*operation)(nullptr); });
    }
    ScriptDepot depot(target);
    bool result = withoutInterpreterLock([&] { return (w.facade().*operation)(&depot); });
    depot.raiseScriptError();
    return result;
}

void definePair(py::class_<OrvoWrapper>& c, const char* name, Operation operation) {
    c.def(
         name, [operation](OrvoWrapper& w, const std::string& path) { return throughFile(w, operation, path); },
         py::arg("path"))
        .def(
            name, [operation](OrvoWrapper& w, const py::object& depot) { return throughScript(w, operation, depot); },
            py::arg("depot"));
}

}  // namespace

void registerPersistence(py::class_<OrvoWrapper>& c) {
    definePair(c, "storeConfiguration", &OrvoAPI::storeConfiguration);
    definePair(c, "loadConfiguration", &OrvoAPI::loadConfiguration);
}

}  // namespace bindings
}  // namespace orvo
