// The pieces of the pyorvoiot module, registered by the module definition in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace api {
class OrvoWrapper;
}

namespace bindings {

void registerEnums(pybind11::module_& m);
void registerRecords(pybind11::module_& m);
void registerDDO(pybind11::module_& m);
void registerEventHandler(pybind11::module_& m);
void registerWrapper(pybind11::module_& m);
// route_to_logging, and the hook that hands the library's texts back to the standard streams
// at interpreter exit.
void registerLogging(pybind11::module_& m);
// The wrapper's backup and restore methods, registered after all its others.
void registerPersistence(pybind11::class_<api::OrvoWrapper>& c);
// The delivery-failure report and statistics, registered last of all.
void registerDeliveryFailures(pybind11::class_<api::OrvoWrapper>& c);
// The per-node figures and the metrics endpoint, after the delivery-failure methods.
void registerMonitoring(pybind11::class_<api::OrvoWrapper>& c);

}  // namespace bindings
}  // namespace orvo
