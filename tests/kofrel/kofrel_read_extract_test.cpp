// Tests of the read side's extraction helpers: an entry's data into a
// descriptor (holes by seeking on files, as zeros on pipes), and
// extraction through the handle's own disk writer or the caller's, with
// the progress callback, the cap on disk-writer statuses, the archive's
// own protection and the fixups run by the read handle's close.
//
// Entries come from a scripted format registered on the read handle, so
// these tests do not depend on any real archive reader; only the large
// members at the end, which the kernel copies straight from the archive
// file, come from real tar and cpio archives.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_private.h"

namespace {

// A piece of an entry's data and where it belongs. Whatever lies between two blocks is a hole.
struct block {
    int64_t offset;
    std::string bytes;
};

// What the scripted format reports for one entry. The size is stated separately from the blocks,
// so it can reach beyond the last one and leave a hole at the end.
struct scripted_entry {
    std::string path;
    mode_t mode = KOFREL_TYPE_REG | 0644;
    int64_t size = 0;
    std::vector<block> blocks;
    int after_blocks = KOFREL_EOF; /* what the format says after the last block */
};

// The script and the reading position within it. It derives from kofrel_state so that the read
// handle can own it and the callbacks can get it back through script_of.
struct scripted_format : kofrel_state {
    std::vector<scripted_entry> entries;
    size_t next_entry = 0;
    // Points into entries, so that vector must not change once reading has begun.
    const scripted_entry *current = nullptr;
    size_t next_block = 0;
};

scripted_format *script_of(kofrel_read *a) { return kofrel::format_state<scripted_format>(a); }

// The input is never looked at. No other format is registered on these handles, so a constant bid
// is enough.
int script_bid(kofrel_read *) { return 1; }

int script_header(kofrel_read *a, kofrel_entry *entry) {
    scripted_format *s = script_of(a);
    if (s->next_entry == s->entries.size())
        return KOFREL_EOF;
    s->current = &s->entries[s->next_entry++];
    // Starts the new entry at its first block, even when the previous entry's data was not read to
    // the end.
    s->next_block = 0;
    kofrel_entry_copy_pathname(entry, s->current->path.c_str());
    kofrel_entry_set_mode(entry, s->current->mode);
    kofrel_entry_set_size(entry, s->current->size);
    return KOFREL_OK;
}

// Hands out one block per call, without copying; the bytes belong to the script, which lives as
// long as the handle.
int script_data(kofrel_read *a, const void **out, size_t *size, int64_t *offset) {
    scripted_format *s = script_of(a);
    // Past the last block there is no data, but the offset still reports the entry's full size.
    // For "tail-hole", 4 bytes are followed by offset 3145728, which tells the consumer about the
    // hole at the end. The position does not move, so asking again gives the same answer.
    if (s->next_block == s->current->blocks.size()) {
        *out = nullptr;
        *size = 0;
        *offset = s->current->size;
        return s->current->after_blocks;
    }
    const block &b = s->current->blocks[s->next_block++];
    *out = b.bytes.data();
    *size = b.bytes.size();
    *offset = b.offset;
    return KOFREL_OK;
}

const kofrel::read_format_ops script_ops = {
    .name = "script",
    .bid = script_bid,
    .read_header = script_header,
    .read_data = script_data,
};

// An input that is empty from the start: 0 means end of data. The pointer is still set to
// something valid.
ssize_t no_bytes(kofrel_handle *, void *, const void **out) {
    static const char nothing = 0;
    *out = &nothing;
    return 0;
}

struct read_deleter {
    void operator()(kofrel_handle *h) const noexcept { kofrel_read_finish(h); }
};
using read_ptr = std::unique_ptr<kofrel_handle, read_deleter>;

// A read handle over the scripted entries; `archive`, when given, is opened
// by name so that it becomes the skip file.
read_ptr open_script(std::vector<scripted_entry> entries, const char *archive = nullptr) {
    read_ptr a(kofrel_read_new());
    auto state = std::make_unique<scripted_format>();
    state->entries = std::move(entries);
    kofrel::read_register_format(static_cast<kofrel_read *>(a.get()), script_ops, std::move(state));
    const int r = archive != nullptr ? kofrel_read_open_filename(a.get(), archive, 10240)
                                     : kofrel_read_open(a.get(), nullptr, nullptr, no_bytes, nullptr);
    EXPECT_EQ(r, KOFREL_OK);
    return a;
}

std::string read_fd_all(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    // Ends at end of file and on an error alike. On a pipe the end is reached only when every copy
    // of the write end has been closed.
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

std::string read_file(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // Any failure to open gives this marker, which lets a test expect a file's absence with an
    // ordinary comparison.
    if (fd < 0)
        return "<missing>";
    std::string out = read_fd_all(fd);
    ::close(fd);
    return out;
}

// Runs each test inside a new directory, so entries, archives and output files can use short
// relative paths.
class ReadExtract : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/kofrel_extract_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir_ = templ;
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        // Remembered because the working directory belongs to the whole process and has to be put
        // back for later tests.
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        // Leaves the directory before it is deleted.
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        // Extracted directories can lack write permission, such as "d" with 0555, and rm could not
        // empty them without the chmod.
        const std::string command = "chmod -R u+rwx '" + dir_ + "' && rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string dir_, old_cwd_;
};

scripted_entry sparse_entry() {
    scripted_entry e;
    e.path = "sparse";
    e.size = (2 << 20) + 4;
    // "mid" ends at 1048579, exactly where "dle" begins, so the two form "middle" with no hole
    // between them. The real holes are the 1048572 bytes after "head" and the 1048570 bytes before
    // "tail".
    e.blocks = {{0, "head"}, {1 << 20, "mid"}, {(1 << 20) + 3, "dle"}, {2 << 20, "tail"}};
    return e;
}

std::string sparse_contents() {
    // Starts as zeros, which is how holes read back. Each replacement is as long as what it
    // replaces, so the size stays 2097156.
    std::string s(static_cast<size_t>((2 << 20) + 4), '\0');
    s.replace(0, 4, "head");
    s.replace(1 << 20, 6, "middle");
    s.replace(2 << 20, 4, "tail");
    return s;
}

// A sparse file whose last part is a hole: the data ends before the size.
scripted_entry trailing_hole_entry() {
    scripted_entry e;
    e.path = "tail-hole";
    // 3145728 bytes, of which only the first 4 are data.
    e.size = 3 << 20;
    e.blocks = {{0, "head"}};
    return e;
}

std::string trailing_hole_contents() {
    std::string s(static_cast<size_t>(3 << 20), '\0');
    s.replace(0, 4, "head");
    return s;
}

// ---- Data into a descriptor ---------------------------------------------------

TEST_F(ReadExtract, DataIntoAFileKeepsHoles) {
    auto a = open_script({sparse_entry(), sparse_entry()});
    const int fd = ::open("out", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_data_into_fd(a.get(), fd), KOFREL_OK);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, (2 << 20) + 4);
    // st_blocks counts units of 512 bytes. The 14 bytes of data need a few file system blocks,
    // while written-out holes would take about 2 MiB, so the 1 MiB limit separates the two cases
    // clearly.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the holes were written";
    // A second entry appended after the first: positions count from where
    // the descriptor stood.
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    // The block at offset 0 now belongs at 2097156. This works only if the first call left the
    // descriptor at the end of its entry and the second one seeks relative to that position.
    EXPECT_EQ(kofrel_read_data_into_fd(a.get(), fd), KOFREL_OK);
    ::close(fd);
    EXPECT_EQ(read_file("out"), sparse_contents() + sparse_contents());
}

TEST_F(ReadExtract, DataIntoFdKeepsATrailingHole) {
    auto a = open_script({trailing_hole_entry()});
    const int fd = ::open("out", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_data_into_fd(a.get(), fd), KOFREL_OK);
    ::close(fd);
    // Seeking past the end does not lengthen a file by itself, so without further action after the
    // last block the file would be 4 bytes long.
    EXPECT_EQ(read_file("out"), trailing_hole_contents()) << "the file must keep its full size";

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The reader has to be a separate process. The 3 MiB exceed what a pipe holds, so a single
    // process would block in its own write with nobody reading.
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    // The child closes its copy of the write end, or its read loop would never see the end. It
    // leaves with _exit, so that neither the rest of the test nor TearDown runs twice; its exit
    // status carries the verdict.
    if (reader == 0) {
        ::close(pipe_fds[1]);
        ::_exit(read_fd_all(pipe_fds[0]) == trailing_hole_contents() ? 0 : 1);
    }
    ::close(pipe_fds[0]);
    // A new handle, since the first one's only entry has been read.
    auto b = open_script({trailing_hole_entry()});
    ASSERT_EQ(kofrel_read_next_header(b.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_data_into_fd(b.get(), pipe_fds[1]), KOFREL_OK);
    ::close(pipe_fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pipe got other bytes";
}

TEST_F(ReadExtract, DataIntoAPipeWritesHolesAsZeros) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(pipe_fds[1]);
        // A pipe cannot seek, so the 2097142 bytes of holes have to arrive as real zeros around
        // the 14 bytes of data.
        const std::string got = read_fd_all(pipe_fds[0]);
        ::_exit(got == sparse_contents() ? 0 : 1);
    }
    ::close(pipe_fds[0]);
    auto a = open_script({sparse_entry()});
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_data_into_fd(a.get(), pipe_fds[1]), KOFREL_OK);
    ::close(pipe_fds[1]);
    int status = 0;
    // The child's own comparison cannot reach googletest in this process, so its exit status is
    // collected here. This comes after the write end is closed, without which the child would not
    // finish.
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pipe got other bytes";
}

TEST_F(ReadExtract, DataIntoFdFailures) {
    // A descriptor that cannot be written.
    auto a = open_script({sparse_entry()});
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    // Write access is refused by the open mode and not by file permissions, so the write fails
    // even for root.
    const int fd = ::open("ro", O_RDONLY | O_CREAT, 0644);
    EXPECT_EQ(kofrel_read_data_into_fd(a.get(), fd), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a.get()), "Write error");
    ::close(fd);
    // A read error from the format comes back as it is.
    scripted_entry broken = sparse_entry();
    // Keeps only "head", so the error arrives after some data has already been delivered and
    // written.
    broken.blocks.resize(1);
    broken.after_blocks = KOFREL_FATAL;
    auto b = open_script({broken});
    ASSERT_EQ(kofrel_read_next_header(b.get(), &entry), KOFREL_OK);
    const int out = ::open("out", O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(kofrel_read_data_into_fd(b.get(), out), KOFREL_FATAL);
    ::close(out);
}

// ---- Extraction -----------------------------------------------------------------

void count_progress(void *data) { ++*static_cast<int *>(data); }

TEST_F(ReadExtract, ExtractsWithProgressAndFixupsAtClose) {
    scripted_entry d;
    d.path = "d";
    // Without write permission for the owner. Applied at once, this mode would keep an ordinary
    // user from creating "d/sparse" inside, so the writer has to postpone it.
    d.mode = KOFREL_TYPE_DIR | 0555;
    scripted_entry f = sparse_entry();
    f.path = "d/sparse";
    auto a = open_script({d, f});
    int calls = 0;
    kofrel_read_extract_set_progress_callback(a.get(), count_progress, &calls);
    kofrel_entry *entry;
    const int flags = KOFREL_EXTRACT_PERM | KOFREL_EXTRACT_SECURE_SYMLINKS;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_extract(a.get(), entry, flags), KOFREL_OK);
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_extract(a.get(), entry, flags), KOFREL_OK);
    // The directory has no data and adds nothing; all four calls come from the blocks of
    // "d/sparse".
    EXPECT_EQ(calls, 4) << "one call per data block";
    EXPECT_EQ(read_file("d/sparse"), sparse_contents());
    struct stat st;
    ASSERT_EQ(::stat("d", &st), 0);
    // 0555 with the owner's write bit added: the directory is still open for more files.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "fixed only when the read handle closes";
    EXPECT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_EOF);
    // Closing the read handle also completes the work of its own disk writer, which now sets the
    // mode the entry asked for.
    EXPECT_EQ(kofrel_read_close(a.get()), KOFREL_OK);
    ASSERT_EQ(::stat("d", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
}

TEST_F(ReadExtract, DiskWriterProblemsComeBackAsWarnings) {
    scripted_entry bad;
    bad.path = "../escape";
    bad.size = 3;
    bad.blocks = {{0, "bad"}};
    scripted_entry good;
    good.path = "good";
    good.size = 2;
    good.blocks = {{0, "ok"}};
    auto a = open_script({bad, good});
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    // The refused path costs only this entry. The status is capped at a warning, while the disk
    // writer's message and error number are carried over to the read handle, where the next two
    // lines find them.
    EXPECT_EQ(kofrel_read_extract(a.get(), entry, KOFREL_EXTRACT_SECURE_NODOTDOT), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a.get()), "Path contains '..'");
    EXPECT_EQ(kofrel_errno(a.get()), KOFREL_ERRNO_MISC);
    // Reading goes on after the warning, and the next entry is extracted as usual.
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_extract(a.get(), entry, KOFREL_EXTRACT_SECURE_NODOTDOT), KOFREL_OK);
    EXPECT_EQ(read_file("good"), "ok");
    EXPECT_EQ(read_file("../escape"), "<missing>");

    // A read error in the middle of the data is not capped.
    scripted_entry broken = good;
    broken.path = "broken";
    // The block "ok" is still delivered before the error. The failure comes from the read side, so
    // it must arrive as KOFREL_FATAL and not be softened to a warning.
    broken.after_blocks = KOFREL_FATAL;
    auto b = open_script({broken});
    ASSERT_EQ(kofrel_read_next_header(b.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_extract(b.get(), entry, 0), KOFREL_FATAL);
}

TEST_F(ReadExtract, RefusesToOverwriteTheArchive) {
    {
        // The contents need not be a real archive, because the scripted format never looks at its
        // input.
        const int fd = ::open("archive.bin", O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::write(fd, "the archive", 11), 11);
        ::close(fd);
    }
    scripted_entry self;
    // The same file that is opened as the archive below.
    self.path = "archive.bin";
    self.size = 4;
    self.blocks = {{0, "evil"}};
    // Without the flag the archive would be opened for writing, with it removed first; both have
    // to be refused. The int{} gives the list a single element type.
    for (int flags : {0, int{KOFREL_EXTRACT_UNLINK}}) {
        SCOPED_TRACE(flags);
        // Opened by name, so that the handle knows which file to protect.
        auto a = open_script({self}, "archive.bin");
        kofrel_entry *entry;
        ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
        EXPECT_EQ(kofrel_read_extract(a.get(), entry, flags), KOFREL_WARN);
        EXPECT_STREQ(kofrel_error_string(a.get()), "Refusing to overwrite archive");
    }
    EXPECT_EQ(read_file("archive.bin"), "the archive");
}

TEST_F(ReadExtract, ThroughTheCallersDiskWriter) {
    scripted_entry f;
    f.path = "mine";
    f.size = 5;
    f.blocks = {{0, "hello"}};
    auto a = open_script({f});
    kofrel_handle *ad = kofrel_write_disk_new();
    // kofrel_read_extract2 takes no flags, so the options are set on the writer itself.
    kofrel_write_disk_set_options(ad, KOFREL_EXTRACT_TIME);
    int calls = 0;
    kofrel_read_extract_set_progress_callback(a.get(), count_progress, &calls);
    kofrel_entry *entry;
    ASSERT_EQ(kofrel_read_next_header(a.get(), &entry), KOFREL_OK);
    EXPECT_EQ(kofrel_read_extract2(a.get(), entry, ad), KOFREL_OK);
    EXPECT_EQ(calls, 1);
    // The writer stays the caller's: extraction leaves it usable, and the caller finishes it.
    EXPECT_EQ(kofrel_write_finish(ad), KOFREL_OK);
    EXPECT_EQ(read_file("mine"), "hello");
}

/* ---- Large members copied in the kernel ---------------------------------- */

std::string pseudo_random(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char &c : out) {
        // Unsigned arithmetic wraps as intended, and the same seed gives the same bytes on each
        // run. The top byte is taken because the low bits of such a generator repeat after short
        // periods. Data without a simple pattern makes bytes copied to a wrong offset show up.
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

struct member {
    std::string path;
    std::string data;
};

/* Writes the members with the library's own writer for `format`. */
void write_archive(const char *path, const char *format, const std::vector<member> &members) {
    kofrel_handle *w = kofrel_write_new();
    // ASSERT leaves only this function, not the test that called it, and requires it to return
    // void.
    ASSERT_EQ(kofrel_write_set_format_by_name(w, format), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open_filename(w, path), KOFREL_OK);
    for (const member &m : members) {
        kofrel_entry *e = kofrel_entry_new();
        kofrel_entry_copy_pathname(e, m.path.c_str());
        kofrel_entry_set_mode(e, KOFREL_TYPE_REG | 0644);
        // The size goes into the header, ahead of the data, so it must be known before the header
        // is written.
        kofrel_entry_set_size(e, static_cast<int64_t>(m.data.size()));
        ASSERT_EQ(kofrel_write_header(w, e), KOFREL_OK);
        ASSERT_EQ(kofrel_write_data(w, m.data.data(), m.data.size()),
                  static_cast<ssize_t>(m.data.size()));
        kofrel_entry_free(e);
    }
    // Completes the archive; it must not be read before this.
    ASSERT_EQ(kofrel_write_finish(w), KOFREL_OK);
}

/* Extracts every member of the archive, through kofrel_read_extract or
 * through a disk writer of the caller's fed by kofrel_read_data_into_writer;
 * the status of the first failure. */
int extract_all(const char *path, bool by_caller = false) {
    kofrel_handle *a = kofrel_read_new();
    kofrel_read_support_format_all(a);
    kofrel_read_support_compression_all(a);
    if (kofrel_read_open_filename(a, path, 10240) != KOFREL_OK)
        return KOFREL_FATAL;
    kofrel_entry *entry;
    int status = KOFREL_OK;
    int r;
    // Used only when by_caller is set, but made and finished in either case.
    kofrel_handle *ad = kofrel_write_disk_new();
    while ((r = kofrel_read_next_header(a, &entry)) == KOFREL_OK) {
        if (!by_caller) {
            status = kofrel_read_extract(a, entry, 0);
        } else if ((status = kofrel_write_header(ad, entry)) == KOFREL_OK) {
            // Starts with a value that is neither success nor a plain flag, so finding 0
            // afterwards proves that the call has set it.
            int writer_failed = -1;
            status = kofrel_read_data_into_writer(a, ad, &writer_failed);
            EXPECT_EQ(writer_failed, 0);
            // The entry is finished only after its data went through, so an earlier failure is not
            // hidden by a later success.
            if (status == KOFREL_OK)
                status = kofrel_write_finish_entry(ad);
        }
        if (status != KOFREL_OK)
            break;
    }
    // After a break, status already holds the failure. When the loop ended by itself, r tells why:
    // KOFREL_EOF is the normal end, and anything else was an error in reading a header.
    if (status == KOFREL_OK && r != KOFREL_EOF)
        status = r;
    // The caller's writer is finished before the files are compared, as it may still have work to
    // complete.
    kofrel_write_finish(ad);
    kofrel_read_finish(a);
    return status;
}

TEST_F(ReadExtract, LargeMembersOfFilesCopyExactly) {
    /* Sizes on both sides of the read-ahead and of the kernel-copy limit,
     * and odd ones, so copies start and end off block boundaries. */
    const std::vector<member> members = {{"small", pseudo_random(70001, 1)},
                                         {"large", pseudo_random(3 * 1048576 + 777, 2)},
                                         {"between", pseudo_random(300000, 3)},
                                         {"larger", pseudo_random(5 * 1048576 + 5, 4)}};
    for (const char *format : {"pax", "newc", "odc"}) {
        write_archive("archive.bin", format, members);
        for (bool by_caller : {false, true}) {
            SCOPED_TRACE(std::string(format) + (by_caller ? " into the caller's writer" : ""));
            // A new directory for each run, so files from the previous format or route cannot make
            // this one pass.
            ASSERT_EQ(::mkdir("out", 0755), 0);
            ASSERT_EQ(::chdir("out"), 0);
            EXPECT_EQ(extract_all("../archive.bin", by_caller), KOFREL_OK);
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on
            // a mismatch.
            for (const member &m : members)
                EXPECT_TRUE(read_file(m.path) == m.data) << m.path;
            // Back to the parent first, both to delete "out" and to write the next archive in the
            // right place.
            ASSERT_EQ(::chdir(".."), 0);
            ASSERT_EQ(std::system("rm -rf out"), 0);
        }
    }
}

TEST_F(ReadExtract, TruncatedLargeMemberIsAnError) {
    const std::string data = pseudo_random(4 * 1048576, 5);
    for (const char *format : {"pax", "newc"}) {
        SCOPED_TRACE(format);
        write_archive("archive.bin", format, {{"large", data}});
        // Cuts the file at 2098152 bytes, in the middle of the 4 MiB of data, while the header
        // still promises all of it.
        ASSERT_EQ(::truncate("archive.bin", 2 * 1048576 + 1000), 0);
        EXPECT_EQ(extract_all("archive.bin"), KOFREL_FATAL);
        const std::string got = read_file("large");
        // 2093056 bytes, which is 5096 fewer than the file still has. That margin covers the
        // headers in front of the data, so the test needs no exact header size.
        const size_t there = 2 * 1048576 - 4096; /* less the headers */
        ASSERT_GE(got.size(), there);
        EXPECT_TRUE(data.compare(0, there, got, 0, there) == 0) << "the bytes that were there";
        // Removed so that the next format's result cannot be mistaken for this one's.
        ASSERT_EQ(::unlink("large"), 0);
    }
}

} // namespace
