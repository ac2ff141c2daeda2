/*
 * kofrel_read_disk_private.h: internal to the library.
 *
 * The disk reader handle, which builds entries from files on disk.
 */
#ifndef KOFREL_READ_DISK_PRIVATE_H_INCLUDED
#define KOFREL_READ_DISK_PRIVATE_H_INCLUDED

#include "kofrel.h"
#include "kofrel_private.h"

/* An installed name look-up with its private data. */
struct kofrel_disk_name_lookup {
    kofrel_name_lookup *lookup = nullptr;
    kofrel_lookup_cleanup *cleanup = nullptr;
    void *data = nullptr;

    void release() {
        if (cleanup != nullptr && data != nullptr)
            cleanup(data);
        cleanup = nullptr;
        data = nullptr;
    }
};

struct kofrel_read_disk : kofrel_handle {
    char symlink_mode = 0;        /* 'L', 'P' or 'H' as last set */
    bool follow_symlinks = false; /* describe what a link points to */
    kofrel_disk_name_lookup gname;
    kofrel_disk_name_lookup uname;

    kofrel_read_disk();
};

#endif /* KOFREL_READ_DISK_PRIVATE_H_INCLUDED */
