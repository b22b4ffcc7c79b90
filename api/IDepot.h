// IDepot: storage supplied by the application for backups of the node's state. A backup is a
// sequence of records numbered from 0; a restore reads the same numbers in the same order.
#pragma once

class IDepot {
public:
    virtual ~IDepot() = default;

    // Mode 0 prepares a backup, mode 1 a restore; false stops the operation.
    virtual bool open(int mode) = 0;
    virtual void close() = 0;
    // Storage housekeeping the node itself never calls.
    virtual unsigned records() { return 0; }
    virtual bool erase(unsigned) { return false; }
    virtual bool sync() { return true; }
    virtual void write(unsigned index, const void* data, unsigned size) = 0;
    // Loads up to size bytes of record index into data.
    virtual void read(unsigned index, void* data, unsigned size) = 0;
};
