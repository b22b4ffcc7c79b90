// IDepot: storage supplied by the application for backups of the node's state. A backup is a
// sequence of records numbered from 0; a restore reads the same numbers in the same order.
#pragma once

class IDepot {
public:
    virtual ~IDepot() = default;

    // Mode 0 prepares a backup, mode 1 a restore; false stops the operation.
    virtual bool open(int mode) = 0;
    // Ends the backup or restore opened before. For a backup it is the commit: false when the
    // records could not be kept, and a depot that refused a write must not keep a partial
    // backup in place of the previous one.
    virtual bool close() = 0;
    // Storage housekeeping the node itself never calls.
    virtual unsigned records() { return 0; }
    virtual bool erase(unsigned) { return false; }
    virtual bool sync() { return true; }
    // Stores size bytes under the record number index; false when they could not be stored.
    virtual bool write(unsigned index, const void* data, unsigned size) = 0;
    // Loads up to size bytes of record index into data. The result is the size of the stored
    // record (of which at most size bytes were loaded), or -1 when there is no such record.
    virtual int read(unsigned index, void* data, unsigned size) = 0;
};
