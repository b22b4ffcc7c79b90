// Script registration of the wrapper's stream and probe methods; the wrapper's registration
// calls them at their places in its method table.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/OrvoWrapper.h"

namespace orvo {
namespace bindings {

// use, end, both send forms, received, receive.
void registerStreams(pybind11::class_<api::OrvoWrapper>& c);
// frisbeeDPERF, getFrisbeeResultDPERF, frisbeeICMP.
void registerProbes(pybind11::class_<api::OrvoWrapper>& c);

}  // namespace bindings
}  // namespace orvo
