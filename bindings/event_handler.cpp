// Script view of IOrvoApiEvent: PyIOrvoApiEvent forwards each handler call to the method of
// the same name on the script subclass, entering the interpreter from whatever thread raised
// the event.
#include <stdexcept>
#include <string>

#include "api/IOrvoApiEvent.h"
#include "bindings/registration.h"

namespace py = pybind11;

namespace orvo {
namespace bindings {

class PyIOrvoApiEvent : public IOrvoApiEvent {
public:
    void dinAccepted(unsigned long long din) override { forward("dinAccepted", din); }
    void ddoReceived(int size, unsigned short typeset, unsigned long long origin) override {
        forward("ddoReceived", size, typeset, origin);
    }
    void frisbeeReceived(unsigned long long din) override { forward("frisbeeReceived", din); }
    void nodeStateReceived(unsigned long long din) override { forward("nodeStateReceived", din); }
    void atsSyncCompleted(unsigned long long din) override { forward("atsSyncCompleted", din); }
    void frisbeeDperfCompleted(unsigned long long din, unsigned int first, unsigned int second) override {
        forward("frisbeeDperfCompleted", din, first, second);
    }
    void networkDiscovered(unsigned long long din, unsigned long long sid, link_t link) override {
        forward("networkDiscovered", din, sid, link);
    }
    void nodeConnectedToNetwork(unsigned long long sid, unsigned long long din) override {
        forward("nodeConnectedToNetwork", sid, din);
    }
    void streamInfoReceived(unsigned long long din, stream_type kind, unsigned int value) override {
        forward("streamInfoReceived", din, kind, value);
    }

private:
    // Calls the script override under the interpreter lock. A thread that never entered the
    // interpreter gets a thread state for this call only; the script's own thread nests.
    // Interpreter objects must not leave the locked scope, so a script error is reported
    // there and turned into a plain exception carrying its message.
    template <typename... Args>
    void forward(const char* name, Args... args) {
        std::string failure;
        {
            py::gil_scoped_acquire gil;
            failure = callOverride(name, args...);
        }
        if (!failure.empty()) {
            throw std::runtime_error(failure);
        }
    }

    template <typename... Args>
    std::string callOverride(const char* name, Args... args) {
        try {
            py::function override = py::get_override(static_cast<const IOrvoApiEvent*>(this), name);
            if (!override) {
                return std::string("Tried to call pure virtual function \"IOrvoApiEvent::") + name + "\"";
            }
            override(args...);
            return std::string();
        } catch (py::error_already_set& e) {
            return reportScriptError(e, name);
        }
    }

    // Prints the traceback on standard error (without ever exiting the process, even for
    // SystemExit) and returns the first line of the error, "Type: message".
    static std::string reportScriptError(py::error_already_set& e, const char* name) {
        std::string message = e.what();
        message = message.substr(0, message.find('\n'));
        e.discard_as_unraisable((std::string("IOrvoApiEvent::") + name).c_str());
        return message;
    }
};

void registerEventHandler(py::module_& m) {
    py::class_<IOrvoApiEvent, PyIOrvoApiEvent>(m, "IOrvoApiEvent", "Base class for Orvo event handlers")
        .def(py::init<>(),
             "Subclass this class, call its constructor, and define the nine event methods; each is called on an "
             "engine thread (or inside doPerform when the script drives the engine), one at a time, with the "
             "interpreter lock held. An event whose method is missing or raises is not delivered (the error is "
             "printed). Return values are ignored.\n\n"
             "dinAccepted(din): a node connected and was accepted.\n"
             "ddoReceived(size, typeset, origin): a data object of size payload bytes from the node origin is "
             "waiting; take it with pull(origin) or pullPayload(origin).\n"
             "frisbeeReceived(din): the node din pinged this node.\n"
             "nodeStateReceived(din): the node din reported its status; getNodeStatus(din) holds it.\n"
             "atsSyncCompleted(din): the clocks of this node and din agree; data can move between them.\n"
             "frisbeeDperfCompleted(din, packets, block_size): a throughput probe's result came back; see "
             "getFrisbeeResultDPERF().\n"
             "networkDiscovered(din, sid, link): the node din of network sid answered discovery on link.\n"
             "nodeConnectedToNetwork(sid, din): this node joined (or formed) the network sid as din.\n"
             "streamInfoReceived(din, kind, value): a stream with din opened (STREAM_OPEN), brought a block "
             "(STREAM_DATA; read it with received() and receive() before returning) or closed (STREAM_CLOSE); "
             "value is the stream's ID.\n\n"
             "DINs and SIDs arrive in full (64 bits, the node's number in the top 16).");
}

}  // namespace bindings
}  // namespace orvo
