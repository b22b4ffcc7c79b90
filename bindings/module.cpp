// Definition of the pyorvoiot extension module: its docstring and the registration order
// of its enumerations and classes, which is the order in which scripts see their names.
#include "bindings/registration.h"

PYBIND11_MODULE(pyorvoiot, m) {
    m.doc() = "Python bindings for liborvo.a v0.22.0 (Orvo-IoT SDK)";
    orvo::bindings::registerEnums(m);
    orvo::bindings::registerRecords(m);
    orvo::bindings::registerDDO(m);
    orvo::bindings::registerEventHandler(m);
    // Before the wrapper: exit hooks run last first, and the logging one must follow the node's.
    orvo::bindings::registerLogging(m);
    orvo::bindings::registerWrapper(m);
    m.attr("__version__") = ORVO_VERSION;
}
