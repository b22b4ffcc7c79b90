/*
 * Output is one process-wide object whose single mutex keeps lines whole across threads. Results
 * go to standard output, or, once separateDiagnostics has run, to a FILE on a duplicate of the
 * original standard output. Errors go to standard error with an "orvo: " prefix.
 */
#include "Output.h"

#include <fcntl.h>
#include <unistd.h>

#include "ExitCodes.h"

namespace orvo {
namespace cli {

Output& Output::instance() {
    static Output output;
    return output;
}

void Output::separateDiagnostics(bool quiet) {
    std::lock_guard<std::mutex> guard(lock_);
    // A second call returns here once results_ is set, so descriptor 1 is moved only once.
    if (results_) {
        return;
    }
    // Flushing first makes anything already buffered reach the real standard output before
    // descriptor 1 is redirected.
    std::fflush(stdout);
    int resultsFd = ::dup(STDOUT_FILENO);
    int diagnosticsFd = quiet ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : ::dup(STDERR_FILENO);
    FILE* results = resultsFd < 0 ? nullptr : ::fdopen(resultsFd, "w");
    // The move counts only when the results FILE exists, the diagnostics descriptor opened and
    // dup2 replaced descriptor 1.
    bool moved = results != nullptr && diagnosticsFd >= 0 && ::dup2(diagnosticsFd, STDOUT_FILENO) >= 0;
    if (diagnosticsFd >= 0) {
        ::close(diagnosticsFd);
    }
    if (!moved) {
        // fclose also closes resultsFd, so the descriptor is closed directly only when fdopen
        // failed.
        if (results != nullptr) {
            std::fclose(results);
        } else if (resultsFd >= 0) {
            ::close(resultsFd);
        }
        throw ToolError(kExitFailure, "cannot separate the library's diagnostics from the results");
    }
    results_.reset(results);
    // Diagnostics now share a stream with errors: whole lines, in the order they happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

void Output::line(const Record& record, const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    FILE* out = results_ ? results_.get() : stdout;
    // An indent of -1 keeps the JSON on one line, and the replace handler substitutes invalid
    // UTF-8 instead of throwing.
    std::string whole = json_ ? record.dump(-1, ' ', false, Record::error_handler_t::replace) : text;
    whole += '\n';
    std::fwrite(whole.data(), 1, whole.size(), out);
    std::fflush(out);
}

void Output::error(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock_);
    std::fprintf(stderr, "orvo: %s\n", message.c_str());
    std::fflush(stderr);
}

// For example, textLine("ping", {{"sent", "3"}}) gives "ping sent=3"; values are neither quoted
// nor escaped.
std::string textLine(const std::string& name, std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::string text = name;
    for (const auto& field : fields) {
        text += ' ';
        text += field.first;
        text += '=';
        text += field.second;
    }
    return text;
}

}  // namespace cli
}  // namespace orvo
