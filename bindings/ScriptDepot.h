// ScriptDepot: a depot whose operations are the methods of a script object: open(mode),
// close(), write(index, data) and read(index), records travelling as bytes. It lets a script
// keep a node's backup anywhere (a database, a remote store). Each operation enters the
// interpreter on its own, so the node may call it with the interpreter lock released.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

#include "api/IDepot.h"

namespace orvo {
namespace bindings {

class ScriptDepot : public IDepot {
public:
    // Raises TypeError for an object that lacks one of the four methods. Built and destroyed
    // with the interpreter lock held.
    explicit ScriptDepot(pybind11::object target);

    // A result of None counts as success for open, close and write; otherwise the result's
    // truth value decides. read returns bytes, or None for a record it does not have.
    bool open(int mode) override;
    bool close() override;
    bool write(unsigned index, const void* data, unsigned size) override;
    int read(unsigned index, void* data, unsigned size) override;

    // The first exception the script raised (which failed its operation, after which no
    // further method was called) is raised again. Called with the interpreter lock held.
    void raiseScriptError();

private:
    template <typename Call>
    auto inScript(Call call, decltype(call()) failed);
    static bool succeeded(const pybind11::object& result);

    pybind11::object target_;
    std::optional<pybind11::error_already_set> error_;
};

}  // namespace bindings
}  // namespace orvo
