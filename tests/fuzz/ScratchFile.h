// ScratchFile: an in-memory file with a path, for handing fuzz inputs to code that reads
// files by name without touching the disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

class ScratchFile {
public:
    ScratchFile() : fd_(memfd_create("orvo-fuzz", MFD_CLOEXEC)) {}
    ~ScratchFile() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Replaces the content; false when it could not all be written.
    bool assign(const std::vector<uint8_t>& bytes) {
        if (ftruncate(fd_, 0) != 0) {
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};
