// A newc archive of a few members, written through the library, for the
// tests of mirrel's modes.
#ifndef MIRREL_CPIO_TEST_ARCHIVE_H_INCLUDED
#define MIRREL_CPIO_TEST_ARCHIVE_H_INCLUDED

#include <cstdint>
#include <string>
#include <vector>

#include "kofrel.h"
#include "kofrel_entry.h"
#include "owners.h"

// Writes in-memory members to a newc archive at the given path, in list order, each as a regular
// file with mode 0644 and one link.
struct test_member {
    std::string name;
    std::string data;
    // 64 bits wide so that 4294967295 arrives whole; as a signed 32-bit number it reads -1.
    int64_t uid = 0;
    int64_t gid = 0;
    int64_t mtime = 0;
};

inline void write_newc_archive(const std::string &path, const std::vector<test_member> &members) {
    const kofe::write_handle_ptr a(kofrel_write_new());
    kofrel_write_set_format_cpio_newc(a.get());
    kofrel_write_open_file(a.get(), path.c_str());
    for (const test_member &m : members) {
        const kofe::entry_ptr entry(kofrel_entry_new());
        kofrel_entry_copy_pathname(entry.get(), m.name.c_str());
        kofrel_entry_set_mode(entry.get(), KOFREL_TYPE_REG | 0644);
        // A newc header carries the size ahead of the data, so it is set before the header goes
        // out: "12345" gives 5, an empty string 0.
        kofrel_entry_set_size(entry.get(), static_cast<int64_t>(m.data.size()));
        kofrel_entry_set_uid(entry.get(), m.uid);
        kofrel_entry_set_gid(entry.get(), m.gid);
        kofrel_entry_set_mtime(entry.get(), m.mtime, 0);
        kofrel_entry_set_nlink(entry.get(), 1);
        kofrel_write_header(a.get(), entry.get());
        kofrel_write_data(a.get(), m.data.data(), m.data.size());
        kofrel_write_finish_entry(a.get());
    }
    kofrel_write_close(a.get());
}

#endif
