// Where the tool writes: results on standard output, one line each (a JSON object with
// --json, text otherwise), errors on standard error. Lines are whole even when events print
// from the engine's threads.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace orvo {
namespace cli {

// One result or event; keys keep their order in the JSON line.
using Record = nlohmann::ordered_json;

class Output {
public:
    static Output& instance();

    void setJson(bool json) { json_ = json; }
    bool json() const { return json_; }

    // The library prints its diagnostics on standard output. From here on they go to
    // standard error (or nowhere when quiet), and only results are left on standard output.
    void separateDiagnostics(bool quiet);

    // One line: the record as JSON, or the text.
    void line(const Record& record, const std::string& text);
    void error(const std::string& message);

private:
    Output() = default;

    std::mutex lock_;
    std::unique_ptr<FILE, int (*)(FILE*)> results_{nullptr, std::fclose};
    bool json_ = false;
};

// "name key=value key=value ...": the text form of a record whose values are already text.
std::string textLine(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> fields);

}  // namespace cli
}  // namespace orvo
