// FileDepot: a ready depot that keeps a node's backup in one file. A backup goes to a
// temporary file beside it, is flushed to disk and renamed over the old file, so a crash or a
// kill while it is written leaves the previous backup whole. The file carries a format tag, a
// version and a CRC-32, and a restore is offered only a file that passes all three.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/IDepot.h"
#include "drivers/SocketHandle.h"

class FileDepot : public IDepot {
public:
    static constexpr uint32_t FORMAT_VERSION = 1;
    // Larger files are refused before anything is allocated for them.
    static constexpr uint64_t MAX_FILE_SIZE = uint64_t{4} << 30;

    explicit FileDepot(std::string path);
    // An unfinished backup is discarded; the previous file stays.
    ~FileDepot() override;
    FileDepot(const FileDepot&) = delete;
    FileDepot& operator=(const FileDepot&) = delete;

    // Mode 0 starts a backup (false when the temporary file cannot be created, or another
    // backup of the same file is being written); mode 1 loads and checks the whole file
    // (false when it is missing, unreadable or damaged).
    bool open(int mode) override;
    // Commits a backup: false, with the previous file kept, when any write failed or the
    // file could not be flushed and renamed.
    bool close() override;
    // Records written so far, or held by the loaded file.
    unsigned records() override;
    bool write(unsigned index, const void* data, unsigned size) override;
    int read(unsigned index, void* data, unsigned size) override;

    const std::string& path() const { return path_; }
    // Why the last operation failed; empty after a success.
    const std::string& error() const { return error_; }

private:
    enum class Mode { Closed, Backup, Restore };
    struct Span {
        size_t offset;
        uint32_t size;
    };

    bool startBackup();
    bool loadFile();
    bool readWholeFile();
    bool checkContent();
    bool commit();
    void discard();
    void append(const void* data, size_t size);
    bool flushPending();
    bool fail(const std::string& why);

    std::string path_;
    std::string tempPath_;
    Mode mode_ = Mode::Closed;
    std::string error_;
    // Backup: the locked temporary file, bytes not yet written to it, the running checksum.
    SocketFd temp_;
    std::vector<uint8_t> pending_;
    uint32_t crc_ = 0;
    uint32_t written_ = 0;
    bool writeFailed_ = false;
    // Restore: the whole file and where each record lies in it.
    std::vector<uint8_t> content_;
    std::unordered_map<unsigned, Span> spans_;
};
