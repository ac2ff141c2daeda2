// The mtree reader: "/set" and "/unset", relative lines under the
// directories before them and "..", full paths merged by name, escapes,
// continued lines and comments, keywords and the warnings for bad ones,
// digests checked for their length, the fatal syntax errors, the bid, and
// entries completed from the files on disk (status, data, hard links),
// where only what lies below the current directory is read and no
// symbolic link or FIFO is followed or opened.
//
// Every test runs in a fresh directory of its own, the current directory
// while the manifest is read.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_write_disk_fd.h"

namespace {

using format_test::memory_reader;
using namespace std::string_literals;

/* One entry as the reader gave it. */
struct read_entry {
    // The status of the header read: KOFREL_OK, KOFREL_WARN or whatever else lets reading go on.
    // End of file and fatal errors never get here, since read_spec puts them in read_result
    // instead.
    int status = KOFREL_OK;
    std::string error;
    std::string path;
    mode_t type = 0;
    mode_t perm = 0;
    int64_t uid = 0, gid = 0, size = 0, mtime = 0;
    long mtime_nsec = 0;
    std::string uname, gname, symlink, hardlink;
    dev_t rdevmajor = 0, rdevminor = 0;
    unsigned nlink = 0;
    std::string data;
    // The status of the last data read, taken once the body has been read; an entry without a
    // body, or one whose file was refused, is expected to leave 0 here.
    int data_status = 0;
};

// Turns a null string from the entry into an empty one, because building a std::string from null
// is undefined. A field that is not set and one that is set to "" therefore look the same to the
// tests.
std::string text_of(const char *s) { return s != nullptr ? s : ""; }

struct read_result {
    std::vector<read_entry> entries;
    // Stays KOFREL_OK only when the loop in read_spec runs out of rounds, so a check for
    // KOFREL_EOF also catches a reader that never comes to an end.
    int end_status = KOFREL_OK; /* KOFREL_EOF, or the fatal status */
    std::string end_error;
    int format = 0;
};

// Reads a whole manifest and copies out every entry with its data, so that tests can compare
// entries after the reader is gone. The default block of 7 is shorter than the lines of these
// manifests, so lines and escapes get split between blocks; a test with very long input passes a
// bigger one.
read_result read_spec(const std::string &spec, size_t block = 7) {
    memory_reader r(kofrel_read_support_format_mtree, spec, block, false);
    read_result result;
    // The bound keeps a reader that repeats entries without end from hanging the test.
    for (int i = 0; i < 10000; ++i) {
        const int status = r.next();
        if (status == KOFREL_EOF || status == KOFREL_FATAL) {
            result.end_status = status;
            result.end_error = r.error();
            break;
        }
        read_entry e;
        e.status = status;
        // Copied before the body is read below, so that the message belongs to the header and
        // cannot be replaced by one from reading data.
        e.error = r.error();
        kofrel_entry *entry = r.entry;
        e.path = text_of(kofrel_entry_pathname(entry));
        e.type = kofrel_entry_filetype(entry);
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops
        // the file type: a mode of 4755 stays 04755.
        e.perm = kofrel_entry_mode(entry) & 07777;
        e.uid = kofrel_entry_uid(entry);
        e.gid = kofrel_entry_gid(entry);
        e.size = kofrel_entry_size(entry);
        e.mtime = kofrel_entry_mtime(entry);
        e.mtime_nsec = kofrel_entry_mtime_nsec(entry);
        e.uname = text_of(kofrel_entry_uname(entry));
        e.gname = text_of(kofrel_entry_gname(entry));
        e.symlink = text_of(kofrel_entry_symlink(entry));
        e.hardlink = text_of(kofrel_entry_hardlink(entry));
        e.rdevmajor = kofrel_entry_rdevmajor(entry);
        e.rdevminor = kofrel_entry_rdevminor(entry);
        e.nlink = kofrel_entry_nlink(entry);
        // The body has to be read before last_data_status is looked at, since that status is the
        // outcome of this read.
        e.data = r.data();
        e.data_status = static_cast<int>(r.last_data_status);
        result.entries.push_back(e);
    }
    // Asked only after the loop, when the bid has been made; a manifest without a single entry
    // still has a format.
    result.format = kofrel_format(r.handle());
    return result;
}

std::vector<std::string> paths_of(const read_result &r) {
    std::vector<std::string> paths;
    for (const read_entry &e : r.entries)
        paths.push_back(e.path);
    return paths;
}

/* A fresh directory, current while the test runs. */
class MtreeReader : public ::testing::Test {
protected:
    // Makes root_ and, inside it, "work" as the current directory. A test can so put files beside
    // "work", outside the current directory, and TearDown still removes them together with root_.
    void SetUp() override {
        // mkdtemp writes the name it chose over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char templ[] = "/tmp/kofrel_mtree_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        char cwd[PATH_MAX];
        // The old directory is noted before the chdir below, as TearDown needs it to get back.
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::mkdir((root_ + "/work").c_str(), 0755), 0);
        ASSERT_EQ(::chdir((root_ + "/work").c_str()), 0);
    }
    void TearDown() override {
        // The switch outlives a single test, so it is put back here for tests that do not set it
        // themselves.
        kofrel::disk_disable_openat2(false);
        // Leaves the directory before it is removed, so that the process does not go on in one
        // that no longer exists.
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }

    static void write_file(const std::string &path, const std::string &data, mode_t mode = 0644) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode is changed and before anything reads it.
        std::ofstream(path, std::ios::binary) << data;
        // The mode is set explicitly because the one a file is created with is cut by the umask,
        // and tests compare it exactly.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string root_, old_cwd_;
};

/* ---- The manifest's syntax ------------------------------------------ */

TEST_F(MtreeReader, SetAndUnsetGiveDefaults) {
    // "/unset uid" takes away only that default. "b" has no keywords of its own, so its type can
    // come only from the "/set" line; without a type it would carry a warning.
    const read_result r = read_spec("#mtree\n/set type=file uid=0\na size=3\n/unset uid\nb\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    EXPECT_EQ(r.format, KOFREL_FORMAT_MTREE);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].path, "a");
    EXPECT_EQ(r.entries[0].type, KOFREL_TYPE_REG);
    EXPECT_EQ(r.entries[0].size, 3); /* no file on disk: the manifest's size */
    EXPECT_EQ(r.entries[0].status, KOFREL_OK) << r.entries[0].error;
    EXPECT_EQ(r.entries[0].uid, 0);
    EXPECT_EQ(r.entries[1].path, "b");
    EXPECT_EQ(r.entries[1].type, KOFREL_TYPE_REG);
    EXPECT_EQ(r.entries[1].status, KOFREL_OK) << r.entries[1].error;

    // "/unset all" clears every default at once: uid 7 and gid 8 are gone for "c", and its type
    // comes from the second "/set".
    const read_result all = read_spec("#mtree\n/set type=dir uid=7 gid=8\n/unset all\n"
                                      "/set type=file\nc\n");
    ASSERT_EQ(all.entries.size(), 1u);
    EXPECT_EQ(all.entries[0].uid, 0);
    EXPECT_EQ(all.entries[0].gid, 0);
    EXPECT_EQ(all.entries[0].type, KOFREL_TYPE_REG);
}

TEST_F(MtreeReader, RelativeLinesFollowTheirDirectories) {
    // A directory line is entered, and ".." leaves it. "sub" becomes "dir/sub" and "file" becomes
    // "dir/sub/file"; the first ".." goes back to "dir", hence "dir/f2", and the second to the
    // top, hence "other". The third ".." has nothing left to leave and changes nothing, so "top"
    // stays at the top.
    const read_result r = read_spec("#mtree\ndir type=dir\nsub type=dir\nfile type=file\n..\n"
                                    "f2 type=file\n..\nother type=file\n..\ntop type=file\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    EXPECT_EQ(paths_of(r), (std::vector<std::string>{"dir", "dir/sub", "dir/sub/file", "dir/f2",
                                                     "other", "top"}));
}

TEST_F(MtreeReader, LaterFullLinesOfANameAreMergedIntoTheFirst) {
    // A name with a slash is a full path, so "./b" is not entered as a directory and the lines
    // after it are not placed below it. The three lines for "./a" make one entry at the place of
    // the first: uid 2 replaces 1, gid 5 stays as no later line gives one, and mode 600, read as
    // octal, is added.
    const read_result r =
        read_spec("#mtree\n./a type=file uid=1 gid=5\n./b type=dir\n./a uid=2\n./a mode=600\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    ASSERT_EQ(paths_of(r), (std::vector<std::string>{"./a", "./b"}));
    EXPECT_EQ(r.entries[0].uid, 2);
    EXPECT_EQ(r.entries[0].gid, 5);
    EXPECT_EQ(r.entries[0].perm, 0600);
    EXPECT_EQ(r.entries[1].type, KOFREL_TYPE_DIR);
}

TEST_F(MtreeReader, EscapesContinuationsAndComments) {
    // In the manifest itself, "\040" is octal for a space, "\#" gives "#", "\s" a space and a
    // doubled backslash a single one, while the unknown "\q" is kept as written. The comment's
    // final backslash does not continue it, or "c" would be lost. "e" runs over three lines, the
    // middle one holding nothing but its backslash, and still gets gid 9. Blanks before a name are
    // skipped.
    const std::string spec =
        "#mtree\n"
        "a\\040b type=file\n"
        "  ha\\#sh type=file \\\n"
        "        uid=3\n"
        "# a comment that ends in a backslash \\\n"
        "c type=file uname=us\\qer link=x\\sy\n"
        "d\\\\ type=file\n"
        "\t e type=file \\\n"
        " \\\n"
        "   gid=9 \n";
    const read_result r = read_spec(spec);
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    ASSERT_EQ(paths_of(r), (std::vector<std::string>{"a b", "ha#sh", "c", "d\\", "e"}));
    EXPECT_EQ(r.entries[1].uid, 3);
    EXPECT_EQ(r.entries[2].uname, "us\\qer");
    EXPECT_EQ(r.entries[2].symlink, "x y");
    EXPECT_EQ(r.entries[4].gid, 9);
    /* An unterminated last line is dropped. */
    EXPECT_EQ(paths_of(read_spec("#mtree\na type=file\nb type=file")),
              (std::vector<std::string>{"a"}));
}

TEST_F(MtreeReader, LinesAreNotLimitedToAFewHundredBytes) {
    // 128 hexadecimal digits are the full length of a SHA-512 digest, so the length check gives no
    // warning here.
    const std::string digest(128, 'a');
    // Ten rounds of a slash and 200 letters give a name of 1 + 10 * 201 = 2011 characters, and the
    // two digests make the line longer still. The uid stands on the continued line, so finding it
    // shows that the line was read to its end.
    std::string name = "n";
    for (int i = 0; i < 10; ++i)
        name += "/" + std::string(200, 'n');
    const read_result r = read_spec("#mtree\n" + name + " type=file sha512=" + digest +
                                    " sha512digest=" + digest + " \\\n  uid=4\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, name);
    EXPECT_EQ(r.entries[0].uid, 4);
    EXPECT_EQ(r.entries[0].status, KOFREL_OK) << r.entries[0].error;
}

TEST_F(MtreeReader, KeywordValues) {
    // Numbers follow the C prefixes: 0x10 is 16 and 010 is 8, while 9 without a prefix is decimal.
    // The keywords on the "ign" line are accepted without effect on the fields and, as the last
    // loop checks, without a warning.
    const read_result r = read_spec(
        "#mtree\n"
        "chr type=char device=native,0x1,0x10\n"
        "blk type=block device=linux,010,9\n"
        "t type=file time=1234567890.5 mode=4755 nlink=3 gname=g uname=u gid=-1\n"
        "big type=file size=99999999999999999999\n"
        "neg type=file size=-5\n"
        "opt type=file optional\n"
        "ign type=file ignore nochange tags=a,b cksum=1 flags=nodump\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    // Seven lines give six entries: "opt" is optional and has no file on disk, so it is dropped.
    ASSERT_EQ(paths_of(r), (std::vector<std::string>{"chr", "blk", "t", "big", "neg", "ign"}));
    EXPECT_EQ(r.entries[0].type, KOFREL_TYPE_CHR);
    EXPECT_EQ(r.entries[0].rdevmajor, 1u);
    EXPECT_EQ(r.entries[0].rdevminor, 16u);
    EXPECT_EQ(r.entries[1].rdevmajor, 8u);
    EXPECT_EQ(r.entries[1].rdevminor, 9u);
    const read_entry &t = r.entries[2];
    EXPECT_EQ(t.mtime, 1234567890);
    // The digits after the point are a count of nanoseconds and not a decimal fraction: ".5" is 5
    // ns, not half a second.
    EXPECT_EQ(t.mtime_nsec, 5);
    EXPECT_EQ(t.perm, 04755);
    EXPECT_EQ(t.nlink, 3u);
    EXPECT_EQ(t.gname, "g");
    EXPECT_EQ(t.uname, "u");
    EXPECT_EQ(t.gid, -1);
    // A size too large for int64_t is held at the maximum instead of wrapping round, and the
    // negative size on the next line becomes 0.
    EXPECT_EQ(r.entries[3].size, INT64_MAX);
    EXPECT_EQ(r.entries[4].size, 0);
    for (const read_entry &e : r.entries)
        EXPECT_EQ(e.status, KOFREL_OK) << e.path << ": " << e.error;
}

TEST_F(MtreeReader, BadKeywordsWarnAndTheEntryStays) {
    // Each line has one fault and must give exactly this message. The digests fail in different
    // ways: the MD5 value has 3 digits, the SHA-256 value has 64 characters but ends in "g", which
    // is not hexadecimal, and the RIPEMD-160 value has 41 digits, one too many. The messages quote
    // at most the first 32 characters of a digest.
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"x type=socket", "Unrecognized file type \"socket\""},
        {"x type=file mode=u+rwx", "Symbolic mode \"u+rwx\" unsupported"},
        {"x type=file colour=red", "Unrecognized key colour=red"},
        {"x type=file bogus", "Malformed attribute \"bogus\" (98)"},
        {"x type=char device=native,1", "Malformed device attribute"},
        {"x uid=0", "Missing type keyword in mtree specification"},
        {"x type=file md5=abc", "Malformed digest md5=abc: 32 hexadecimal digits expected"},
        {"x type=file sha256digest=" "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg",
         "Malformed digest sha256digest=0123456789abcdef0123456789abcdef: 64 hexadecimal digits "
         "expected"},
        {"x type=file rmd160=" "0123456789abcdef0123456789abcdef012345678",
         "Malformed digest rmd160=0123456789abcdef0123456789abcdef: 40 hexadecimal digits expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The good line "y" after the bad one shows that a warning neither stops the reader nor
        // sticks to the next entry.
        const read_result r = read_spec(std::string("#mtree\n") + c.line + "\ny type=file\n");
        ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
        ASSERT_EQ(paths_of(r), (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(r.entries[0].status, KOFREL_WARN);
        EXPECT_EQ(r.entries[0].error, c.message);
        EXPECT_EQ(r.entries[1].status, KOFREL_OK) << r.entries[1].error;
    }
}

/* The defaults apply to every line after them, so that their number
 * multiplies the work of every line. */
std::string set_line_of_keys(int keys) {
    // With keys = 2 this gives "/set k0=v k1=v". Numbering starts at k0 in every call, so a second
    // line repeats the names of the first before it adds new ones.
    std::string line = "/set";
    for (int i = 0; i < keys; ++i)
        line += " k" + std::to_string(i) + "=v";
    return line + "\n";
}

TEST_F(MtreeReader, SyntaxErrorsAreFatal) {
    const struct {
        std::string spec;
        const char *message;
    } cases[] = {
        {"#mtree\n" + set_line_of_keys(40) + set_line_of_keys(65), "Too many keywords in /set lines"},
        {"#mtree\na type=file\n/sett type=file\n", "Can't parse line 3"},
        {"#mtree\n/set\n", "Can't parse line 2"},
        {"#mtree\n/unset uid=0\n", "/unset shall not contain `='"},
        {"#mtree\n" + std::string(2u << 20, 'x') + "\n", "Line too long"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // The added "a type=file" would come out as an entry if the error were not fatal. The
        // larger block spares the 2 MiB line from being handed over in some 300000 pieces of 7
        // bytes.
        const read_result r = read_spec(c.spec + "a type=file\n", 65536);
        // Holds even for the case with a good line before the bad one: the manifest is parsed as a
        // whole before the first entry is given out, which merging later lines into earlier
        // entries needs as well.
        EXPECT_TRUE(r.entries.empty());
        EXPECT_EQ(r.end_status, KOFREL_FATAL);
        EXPECT_EQ(r.end_error, c.message);
    }
}

/* ---- The bid ------------------------------------------------------------- */

int format_read_with_all(const std::string &input) {
    // With every format enabled the bids compete for the input. One call of next() is enough to
    // settle the format; only KOFREL_FATAL counts as not recognised, as a bare "#mtree" line ends
    // at once with KOFREL_EOF and still has a format.
    memory_reader r(kofrel_read_support_format_all, input, 512, false);
    const int status = r.next();
    return status == KOFREL_FATAL ? -1 : kofrel_format(r.handle());
}

// Builds a tar archive in memory whose only member is a manifest, so that the signature and a
// "/set" line do occur in the bytes, only not at their start.
std::string tar_archive_of_text() {
    struct sink {
        std::string bytes;
    } out;
    kofrel_handle *a = kofrel_write_new();
    kofrel_write_set_format_pax_restricted(a);
    kofrel_write_open(
        a, &out, nullptr,
        [](kofrel_handle *, void *data, const void *buffer, size_t length) -> ssize_t {
            // A lambda passed as a C callback cannot capture anything, so the buffer is reached
            // through the data pointer given to kofrel_write_open.
            static_cast<sink *>(data)->bytes.append(static_cast<const char *>(buffer), length);
            // Reports the whole block as taken, so that the writer does not treat it as a short
            // write.
            return static_cast<ssize_t>(length);
        },
        nullptr);
    kofrel_entry *e = kofrel_entry_new();
    kofrel_entry_copy_pathname(e, "spec");
    kofrel_entry_set_mode(e, KOFREL_TYPE_REG | 0644);
    const std::string body = "#mtree\n/set type=file\na\n";
    // The size goes into the tar header, so it has to be set before kofrel_write_header and must
    // match the bytes written after it.
    kofrel_entry_set_size(e, static_cast<int64_t>(body.size()));
    kofrel_write_header(a, e);
    kofrel_write_data(a, body.data(), body.size());
    kofrel_entry_free(e);
    kofrel_write_finish(a);
    // Taken only after kofrel_write_finish, when the end of the archive has been written as well.
    return out.bytes;
}

TEST_F(MtreeReader, BidsOnTheSignatureOrOnTextThatReadsAsAManifest) {
    // Without the signature the text itself must read as a manifest: one unknown keyword, names
    // without keywords or an absolute path is enough for a refusal. The input with a NUL byte
    // needs the "s" suffix, since a plain literal would be cut at the NUL and no longer test it.
    const struct {
        std::string input;
        int format;
    } cases[] = {
        {"#mtree\n", KOFREL_FORMAT_MTREE},
        /* As the BSD programs write them: comments, then "/set". */
        {"#\t   user: root\n#\t   tree: /x\n\n# .\n/set type=file uid=0 mode=0644\n"
         ".               type=dir mode=0755 \\\n                nlink=2\n    a\\sb        "
         "size=2 \\\n                sha256=00\n",
         KOFREL_FORMAT_MTREE},
        {". type=dir uid=0\n./a type=file size=1\n", KOFREL_FORMAT_MTREE},
        /* Text that is not one. */
        {"hello world\nsecond line\n", -1},
        {"a type=file\nb colour=red\n", -1},
        {"just names\nno keywords\n", -1},
        {"/etc/passwd type=file\n", -1},
        {"a type=file\0\n"s, -1},
        /* A tar archive holding a manifest stays a tar archive. */
        {tar_archive_of_text(), KOFREL_FORMAT_TAR_PAX_RESTRICTED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        const int format = format_read_with_all(c.input);
        // Only the tar family is compared, as the reader may report another tar variant than the
        // one the archive was written as.
        if (c.format == KOFREL_FORMAT_TAR_PAX_RESTRICTED)
            EXPECT_EQ(format & KOFREL_FORMAT_BASE_MASK, KOFREL_FORMAT_TAR);
        else
            EXPECT_EQ(format, c.format);
    }
}

/* ---- Files on disk ------------------------------------------------------- */

TEST_F(MtreeReader, EntriesAreCompletedFromDisk) {
    write_file("data", "some bytes\n", 0640);
    // Made before the stat below and before the manifest is read, so both names have a link count
    // of 2.
    ASSERT_EQ(::link("data", "again"), 0);
    ASSERT_EQ(::mkdir("dir", 0750), 0);
    ASSERT_EQ(::symlink("data", "sym"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    struct stat st;
    ASSERT_EQ(::stat("data", &st), 0);
    // "data" claims size 1 but holds 11 bytes, and the size on disk wins because that is what will
    // be read. For mode, uid and time the line wins and the disk only fills in what it leaves out.
    // "contents=data" takes the body from a file other than the one the entry is named after.
    const read_result r = read_spec("#mtree\ndata type=file size=1\n"
                                    "again type=file mode=600 uid=77 time=5.0\n"
                                    "dir type=dir\n..\nsym type=link link=data\nfifo type=fifo\n"
                                    "other type=file contents=data\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    ASSERT_EQ(r.entries.size(), 6u);
    const read_entry &data = r.entries[0];
    EXPECT_EQ(data.status, KOFREL_OK) << data.error;
    EXPECT_EQ(data.size, 11);
    EXPECT_EQ(data.data, "some bytes\n");
    EXPECT_EQ(data.perm, 0640);
    EXPECT_EQ(data.uid, static_cast<int64_t>(st.st_uid));
    EXPECT_EQ(data.mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(data.nlink, 2u);
    /* The second name of the file is a hard link to the first; what the
     * line says stays. */
    const read_entry &again = r.entries[1];
    EXPECT_EQ(again.hardlink, "data");
    EXPECT_EQ(again.perm, 0600);
    EXPECT_EQ(again.uid, 77);
    EXPECT_EQ(again.mtime, 5);
    EXPECT_EQ(again.data, "some bytes\n");
    EXPECT_EQ(r.entries[2].perm, 0750);
    EXPECT_EQ(r.entries[2].data, "");
    EXPECT_EQ(r.entries[3].type, KOFREL_TYPE_LNK);
    EXPECT_EQ(r.entries[3].data, "");
    // The FIFO's mode comes from its status alone; opening it for reading would block, as it has
    // no writer.
    EXPECT_EQ(r.entries[4].perm, 0600);
    EXPECT_EQ(r.entries[5].data, "some bytes\n");
    for (const read_entry &e : r.entries)
        EXPECT_EQ(e.status, KOFREL_OK) << e.path << ": " << e.error;
}

TEST_F(MtreeReader, OptionalLinesGoWhenTheFileIsMissingOrOfAnotherType) {
    write_file("file", "x");
    /* A directory that is left out still holds the relative lines up to
     * its "..". */
    const read_result r = read_spec("#mtree\nmissing type=file optional\nfile type=dir optional\n"
                                    "in type=file\n..\ngone type=file uid=5\nfile type=dir\n");
    ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
    // "missing" is not on disk, and the first "file" line says directory where a regular file is;
    // both are optional and go. "gone" is missing too but not optional, so it stays without a
    // warning. The last "file" line does not take over "optional" from the earlier one and so
    // stays with a warning.
    ASSERT_EQ(paths_of(r), (std::vector<std::string>{"file/in", "gone", "file"}));
    EXPECT_EQ(r.entries[1].status, KOFREL_OK);
    EXPECT_EQ(r.entries[1].uid, 5);
    EXPECT_EQ(r.entries[2].status, KOFREL_WARN);
    EXPECT_EQ(r.entries[2].error, "mtree specification has different type for file");
    EXPECT_EQ(r.entries[2].data, "");
}

/* Run with openat2 and with the walk that stands in for it. */
class MtreeReaderDisk : public MtreeReader, public ::testing::WithParamInterface<bool> {};

TEST_P(MtreeReaderDisk, ReadsOnlyRegularFilesBelowTheCurrentDirectory) {
    // The parameter is true for openat2 and false for the walk, hence the negation.
    kofrel::disk_disable_openat2(!GetParam());
    // Lies beside "work", so "../outside/secret" really leads to a file that exists and could be
    // read. A refusal is therefore due to the path and not to a missing file.
    const std::string outside = root_ + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/secret", "secret\n");
    ASSERT_EQ(::symlink(outside.c_str(), "linkdir"), 0);
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), "linkfile"), 0);
    ASSERT_EQ(::mkdir("real", 0755), 0);
    // The target "../linkdir" stays below the current directory when seen from "real"; only the
    // second link, "linkdir" itself, leads out.
    ASSERT_EQ(::symlink("../linkdir", "real/up"), 0);
    ASSERT_EQ(::mkfifo("fifo", 0644), 0);
    write_file("plain", "plain\n");
    // Spells every slash as "\057", its octal escape, so the line shows no slash until it is
    // decoded. It is refused only if the path is checked after the escapes are resolved.
    std::string escaped_secret;
    for (const char c : outside + "/secret")
        escaped_secret += c == '/' ? std::string("\\057") : std::string(1, c);

    // The name of an entry and its "contents" are held to the same rules. A message about a path
    // that cannot be opened names that path, while one about a different type names the entry,
    // "x", even when the file came from "contents".
    const struct {
        std::string line;
        const char *message; /* null: no warning */
    } cases[] = {
        {"linkdir/secret type=file", "Can't open linkdir/secret: a symbolic link is in the way"},
        {"real/up/secret type=file", "Can't open real/up/secret: a symbolic link is in the way"},
        {"linkfile type=file", "mtree specification has different type for linkfile"},
        {"../outside/secret type=file",
         "Can't open ../outside/secret: not a path below the current directory"},
        {"real/../../outside/secret type=file",
         "Can't open real/../../outside/secret: not a path below the current directory"},
        {escaped_secret + " type=file", nullptr}, /* the message names the absolute path */
        {"x type=file contents=linkfile", "mtree specification has different type for x"},
        {"x type=file contents=../outside/secret",
         "Can't open ../outside/secret: not a path below the current directory"},
        {"x type=file contents=" + escaped_secret, nullptr},
        {"x type=file contents=linkdir/secret",
         "Can't open linkdir/secret: a symbolic link is in the way"},
        {"fifo type=file", "mtree specification has different type for fifo"},
        {"x type=file contents=fifo", "mtree specification has different type for x"},
    };
    /* A FIFO opened for reading would wait for a writer. */
    ::alarm(60);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const read_result r = read_spec("#mtree\n" + c.line + "\nplain type=file\n");
        ASSERT_EQ(r.end_status, KOFREL_EOF) << r.end_error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].status, KOFREL_WARN);
        EXPECT_EQ(r.entries[0].data, "");
        // A refused file reads as an empty body and not as a data error; the warning on the header
        // is the only sign of it.
        EXPECT_EQ(r.entries[0].data_status, 0);
        if (c.message != nullptr)
            EXPECT_EQ(r.entries[0].error, c.message);
        else
            EXPECT_NE(r.entries[0].error.find("Can't open "), std::string::npos)
                << r.entries[0].error;
        /* The next entry is read as usual. */
        EXPECT_EQ(r.entries[1].data, "plain\n");
        EXPECT_EQ(r.entries[1].status, KOFREL_OK);
    }
    ::alarm(0);
}

TEST_P(MtreeReaderDisk, DeepPathsBeyondTheSystemLimit) {
    kofrel::disk_disable_openat2(!GetParam());
    const std::string element(200, 'd');
    std::string path;
    unique_fd dir(::open(".", O_PATH | O_DIRECTORY));
    // Each round adds 200 + 1 characters, so the loop ends after 25 rounds with 5025, above
    // Linux's PATH_MAX of 4096. No single call could take such a path, so the directories are made
    // one by one, relative to the last descriptor.
    while (path.size() < 5000) {
        ASSERT_EQ(::mkdirat(dir.get(), element.c_str(), 0755), 0);
        // openat runs before reset closes the old descriptor, so the parent is still open when the
        // child is looked up in it.
        dir.reset(::openat(dir.get(), element.c_str(), O_PATH | O_DIRECTORY));
        ASSERT_TRUE(dir);
        path += element + "/";
    }
    const unique_fd file(::openat(dir.get(), "f", O_WRONLY | O_CREAT, 0644));
    // A direct write without a buffer, so the bytes can be read through the path at once although
    // the descriptor is still open.
    ASSERT_EQ(::write(file.get(), "deep\n", 5), 5);
    const read_result r = read_spec("#mtree\n" + path + "f type=file\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].status, KOFREL_OK) << r.entries[0].error;
    EXPECT_EQ(r.entries[0].data, "deep\n");
}

// Runs each TEST_P twice and names the runs after the way paths are resolved, such as
// "Resolution/MtreeReaderDisk.DeepPathsBeyondTheSystemLimit/walk", so a failure tells which of the
// two broke.
INSTANTIATE_TEST_SUITE_P(Resolution, MtreeReaderDisk, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "openat2" : "walk"; });

} // namespace
