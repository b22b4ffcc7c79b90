// File layout, little-endian: the 8-byte tag, the format version (4 bytes), every record as
// its number (4), its size (4) and its bytes, then the record count (4) and the CRC-32 of
// everything before it (4).
#include "api/FileDepot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "runtime/Crc32.h"
#include "runtime/LittleEndian.h"

namespace {

// Compared byte for byte against the first 8 bytes of a loaded file.
constexpr char kTag[8] = {'O', 'R', 'V', 'O', 'B', 'K', 'U', 'P'};
// 12 bytes: the tag and the 4-byte format version.
constexpr size_t kHeaderSize = sizeof kTag + 4;
// The record number and the record size, 4 bytes each.
constexpr size_t kRecordHeaderSize = 8;
// The record count and the CRC; with the header, 20 bytes is the smallest valid file, one with no
// records.
constexpr size_t kTrailerSize = 8;
// Writes reach the temporary file in pieces of about this size.
constexpr size_t kFlushThreshold = 64 * 1024;

// Reads errno, so it has to be called directly after the failing call.
std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Loops because write may store fewer bytes than asked (100 bytes may go as 60, then 40); EINTR is
// retried, while an error or a zero-byte write gives false.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size != 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The directory that holds path, so that the rename in it can be flushed too.
std::string directoryOf(const std::string& path) {
    // "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool syncDirectory(const std::string& directory) {
    // fsync on the directory makes the rename's new directory entry durable.
    SocketFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.isOpen() && ::fsync(fd.get()) == 0;
}

}  // namespace

// The temporary file sits in the same directory, so renaming it over path_ never crosses
// filesystems.
FileDepot::FileDepot(std::string path) : path_(std::move(path)), tempPath_(path_ + ".tmp") {}

FileDepot::~FileDepot() {
    if (mode_ == Mode::Backup) {
        discard();
    }
}

bool FileDepot::fail(const std::string& why) {
    error_ = why;
    return false;
}

// Any backup in progress is discarded and every piece of state reset first, so a failed open
// leaves the depot Closed with only error_ set.
bool FileDepot::open(int mode) {
    if (mode_ == Mode::Backup) {
        discard();
    }
    mode_ = Mode::Closed;
    content_.clear();
    spans_.clear();
    error_.clear();
    switch (mode) {
        case 0:
            return startBackup();
        case 1:
            return loadFile();
        default:
            return fail("unknown depot mode " + std::to_string(mode));
    }
}

bool FileDepot::startBackup() {
    // O_TRUNC is left out on purpose: the file is emptied only after the lock below is held, so a
    // second writer cannot wipe a file being written.
    SocketFd fd(::open(tempPath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.isOpen()) {
        return fail(systemError("cannot create the temporary file"));
    }
    // The lock keeps two writers off one temporary file; it goes with the descriptor, so a
    // killed writer never leaves it held. Truncating only once it is held.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return fail("another backup of this file is being written");
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return fail(systemError("cannot empty the temporary file"));
    }
    // The lock belongs to this descriptor, so it is held as long as temp_ keeps it open.
    temp_ = std::move(fd);
    pending_.clear();
    crc_ = 0;
    written_ = 0;
    writeFailed_ = false;
    uint8_t header[kHeaderSize];
    std::memcpy(header, kTag, sizeof kTag);
    le::put32(header + sizeof kTag, FORMAT_VERSION);
    // The header goes through append so that the CRC covers the tag and the version too.
    append(header, sizeof header);
    mode_ = Mode::Backup;
    return true;
}

// Every byte before the trailer passes through here, which keeps crc_ equal to the CRC of all
// bytes buffered or written so far.
void FileDepot::append(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    crc_ = crc32Update(crc_, bytes, size);
    pending_.insert(pending_.end(), bytes, bytes + size);
}

bool FileDepot::flushPending() {
    // pending_ is cleared even when writing fails; the caller then sets writeFailed_ so no later
    // write or commit builds on a file with a gap.
    bool ok = writeAll(temp_.get(), pending_.data(), pending_.size());
    pending_.clear();
    return ok;
}

bool FileDepot::write(unsigned index, const void* data, unsigned size) {
    if (mode_ != Mode::Backup) {
        return false;
    }
    // One lost record spoils the whole backup: the commit refuses it.
    if (writeFailed_ || written_ == UINT32_MAX || (size != 0 && data == nullptr)) {
        writeFailed_ = true;
        return false;
    }
    uint8_t recordHeader[kRecordHeaderSize];
    le::put32(recordHeader, index);
    le::put32(recordHeader + 4, size);
    append(recordHeader, sizeof recordHeader);
    append(data, size);
    ++written_;
    // Buffered bytes go out once they reach 64 KiB: with 100-byte records (108 bytes each with
    // their header) after the 12-byte header, the 607th write reaches 65,568 bytes and flushes.
    if (pending_.size() >= kFlushThreshold && !flushPending()) {
        writeFailed_ = true;
        error_ = systemError("cannot write the temporary file");
        return false;
    }
    return true;
}

// Closing a restore only drops the loaded content; closing a backup commits it; closing a closed
// depot returns false.
bool FileDepot::close() {
    if (mode_ == Mode::Restore) {
        mode_ = Mode::Closed;
        content_.clear();
        spans_.clear();
        return true;
    }
    if (mode_ != Mode::Backup) {
        return false;
    }
    bool committed = commit();
    discard();  // removes the temporary file unless the commit renamed it
    return committed;
}

bool FileDepot::commit() {
    if (writeFailed_) {
        // A flush failure in write already set a message, which is kept.
        return error_.empty() ? fail("a record could not be written") : false;
    }
    uint8_t trailer[kTrailerSize];
    le::put32(trailer, written_);
    // The CRC covers the record count but not itself, matching the end + 4 bytes that checkContent
    // checksums.
    crc_ = crc32Update(crc_, trailer, 4);
    le::put32(trailer + 4, crc_);
    pending_.insert(pending_.end(), trailer, trailer + sizeof trailer);
    if (!flushPending()) {
        return fail(systemError("cannot write the temporary file"));
    }
    if (::fsync(temp_.get()) != 0) {
        return fail(systemError("cannot flush the temporary file"));
    }
    // Renamed while the lock is still held, so no second writer can truncate it meanwhile.
    if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
        return fail(systemError("cannot replace the backup file"));
    }
    // Closing the descriptor here both releases the lock and makes discard skip the unlink, which
    // would otherwise delete the file just renamed into place.
    temp_.reset();
    // A failure here returns false even though the new file already replaced the old one.
    if (!syncDirectory(directoryOf(path_))) {
        return fail(systemError("the new backup file may not survive a crash"));
    }
    return true;
}

void FileDepot::discard() {
    // The descriptor is open only until a successful commit, so only an uncommitted temporary file
    // is unlinked.
    if (temp_.isOpen()) {
        ::unlink(tempPath_.c_str());
        temp_.reset();
    }
    pending_.clear();
    // Releases the buffer's memory as well as its contents.
    pending_.shrink_to_fit();
    mode_ = Mode::Closed;
}

unsigned FileDepot::records() {
    switch (mode_) {
        case Mode::Backup:
            return written_;
        case Mode::Restore:
            return static_cast<unsigned>(spans_.size());
        default:
            return 0;
    }
}

bool FileDepot::loadFile() {
    // On any failure the loaded bytes and spans are dropped and mode_ stays Closed, so read finds
    // nothing.
    if (!readWholeFile() || !checkContent()) {
        content_.clear();
        spans_.clear();
        return false;
    }
    mode_ = Mode::Restore;
    return true;
}

bool FileDepot::readWholeFile() {
    SocketFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.isOpen() || ::fstat(fd.get(), &info) != 0) {
        return fail(systemError("cannot open the backup file"));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail("the backup is not a regular file");
    }
    auto size = static_cast<uint64_t>(info.st_size);
    // This minimum also keeps content_.size() - kTrailerSize in checkContent from wrapping.
    if (size < kHeaderSize + kTrailerSize) {
        return fail("the backup file is truncated");
    }
    // Checked before resize, so a file above 4 GiB is never allocated for.
    if (size > MAX_FILE_SIZE) {
        return fail("the backup file is larger than a backup can be");
    }
    content_.resize(static_cast<size_t>(size));
    size_t done = 0;
    while (done < content_.size()) {
        ssize_t n = ::read(fd.get(), content_.data() + done, content_.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(systemError("cannot read the backup file"));
        }
        // A zero read before the buffer is full means the file got shorter after fstat measured
        // it.
        if (n == 0) {
            return fail("the backup file shrank while it was read");
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FileDepot::checkContent() {
    const uint8_t* bytes = content_.data();
    size_t end = content_.size() - kTrailerSize;  // where the records stop
    if (std::memcmp(bytes, kTag, sizeof kTag) != 0) {
        return fail("not a backup file");
    }
    if (le::get32(bytes + sizeof kTag) != FORMAT_VERSION) {
        return fail("backup file of an unknown version");
    }
    // The CRC over the first end + 4 bytes, the header, the records and the count, must equal the
    // last 4 bytes.
    if (crc32Update(0, bytes, end + 4) != le::get32(bytes + end + 4)) {
        return fail("the backup file is damaged (checksum mismatch)");
    }
    size_t at = kHeaderSize;
    while (at < end) {
        if (end - at < kRecordHeaderSize) {
            return fail("the backup file is damaged (record header cut short)");
        }
        unsigned index = le::get32(bytes + at);
        uint32_t size = le::get32(bytes + at + 4);
        at += kRecordHeaderSize;
        // Comparing against end - at avoids computing at + size, which could overflow; the INT_MAX
        // limit keeps the size returnable as read's int result.
        if (size > end - at || size > static_cast<uint32_t>(INT_MAX)) {
            return fail("the backup file is damaged (record longer than the file)");
        }
        // A number that appears twice rejects the file.
        if (!spans_.emplace(index, Span{at, size}).second) {
            return fail("the backup file is damaged (record stored twice)");
        }
        at += size;
    }
    // The stored count must equal the number of distinct records found.
    if (le::get32(bytes + end) != spans_.size()) {
        return fail("the backup file is damaged (wrong record count)");
    }
    return true;
}

int FileDepot::read(unsigned index, void* data, unsigned size) {
    auto found = spans_.find(index);
    if (mode_ != Mode::Restore || found == spans_.end()) {
        return -1;
    }
    const Span& span = found->second;
    // Copies at most the smaller of size and the stored size, but returns the stored size: a
    // 300-byte record read with size 100 copies 100 bytes and returns 300, and null data or size 0
    // just asks for the size.
    if (data != nullptr && size != 0) {
        std::memcpy(data, content_.data() + span.offset, std::min<size_t>(size, span.size));
    }
    return static_cast<int>(span.size);
}
