/*
 * Adapts a script object to the depot interface: each operation takes the interpreter lock, calls
 * the object's method of the same name and turns its result into the depot's bool or length. The
 * first exception the script raises is kept in error_. From then on every operation returns its
 * failure value without calling the script. raiseScriptError later throws that exception again on
 * the script's thread and clears it.
 */
#include "bindings/ScriptDepot.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace orvo {
namespace bindings {

// Only the presence of each attribute is checked here, not whether it can be called; a failing
// call shows up later as a kept error.
ScriptDepot::ScriptDepot(py::object target) : target_(std::move(target)) {
    for (const char* method : {"open", "close", "write", "read"}) {
        if (!py::hasattr(target_, method)) {
            throw py::type_error(std::string("a depot needs the methods open, close, write and read; ") + method +
                                 " is missing");
        }
    }
}

template <typename Call>
auto ScriptDepot::inScript(Call call, decltype(call()) failed) {
    py::gil_scoped_acquire interpreter;
    // Once an error is kept, the script is not entered again, so that first exception is the one
    // raiseScriptError throws.
    if (error_) {
        return failed;
    }
    try {
        return call();
    } catch (py::error_already_set& e) {
        error_ = std::move(e);
    } catch (const py::cast_error& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
        error_ = py::error_already_set();
    }
    return failed;
}

// None or any true value is success; returning False, 0 or an empty string fails the operation.
bool ScriptDepot::succeeded(const py::object& result) { return result.is_none() || py::bool_(result); }

bool ScriptDepot::open(int mode) {
    return inScript([&] { return succeeded(target_.attr("open")(mode)); }, false);
}

bool ScriptDepot::close() {
    return inScript([&] { return succeeded(target_.attr("close")()); }, false);
}

bool ScriptDepot::write(unsigned index, const void* data, unsigned size) {
    return inScript(
        [&] {
            py::bytes record(static_cast<const char*>(data), size);
            return succeeded(target_.attr("write")(index, record));
        },
        false);
}

int ScriptDepot::read(unsigned index, void* data, unsigned size) {
    return inScript(
        [&] {
            py::object result = target_.attr("read")(index);
            if (result.is_none()) {
                return -1;
            }
            if (!py::isinstance<py::bytes>(result) && !py::isinstance<py::bytearray>(result)) {
                throw py::cast_error("a depot's read returns bytes, or None for a record it does not have");
            }
            std::string record = py::isinstance<py::bytes>(result) ? std::string(result.cast<py::bytes>())
                                                                   : std::string(result.cast<py::bytearray>());
            // The length must fit read's int result; a longer record is treated like a missing
            // one.
            if (record.size() > static_cast<size_t>(INT_MAX)) {
                return -1;
            }
            // With size 0 nothing is copied, but the full length is still returned. A 10-byte
            // record read into a 4-byte buffer copies 4 bytes and returns 10, so the caller can
            // tell it was cut.
            if (size != 0 && !record.empty()) {
                std::memcpy(data, record.data(), std::min<size_t>(size, record.size()));
            }
            return static_cast<int>(record.size());
        },
        -1);
}

// Clearing error_ before throwing lets the depot call the script again afterwards.
void ScriptDepot::raiseScriptError() {
    if (error_) {
        py::error_already_set error = std::move(*error_);
        error_.reset();
        throw error;
    }
}

}  // namespace bindings
}  // namespace orvo
