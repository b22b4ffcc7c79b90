// Runs a call with the interpreter lock released. Every call that can take the engine lock or
// wait on the engine goes through it: an engine thread raising an event holds the engine lock
// while it waits for the interpreter, so holding both here would deadlock.
#pragma once

#include <pybind11/pybind11.h>

namespace orvo {
namespace bindings {

template <typename F>
auto withoutInterpreterLock(F&& call) {
    pybind11::gil_scoped_release release;
    return call();
}

}  // namespace bindings
}  // namespace orvo
