// The mtree writer: the line of each type with the default keywords, in
// their order; escapes; the cksum CRC and digests of the data written; the
// keyword options, "all", "dironly", "indent" and "use-set"; output that
// is never padded; and a round trip through the library's reader over the
// files the manifest names.
//
// Manifests are written into memory; the default blocking stays on,
// so a padded last block would show.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_read_private.h"

namespace {

/* ---- Handles ----------------------------------------------------------- */

struct sink {
    std::string bytes;
};

// Appends, so the result is the same however many pieces the writer splits its output into.
// Returning the full length tells the writer that nothing is left to send again.
ssize_t sink_write(kofrel_handle *, void *data, const void *buffer, size_t length) {
    static_cast<sink *>(data)->bytes.append(static_cast<const char *>(buffer), length);
    return static_cast<ssize_t>(length);
}

// The defaults describe an ordinary file, so a test sets only the values it is about. They surface
// in the expected text as uname=root, gname=wheel, uid=0 and time=1234567890.5, so changing one
// here breaks those strings.
struct member {
    std::string path;
    mode_t mode = KOFREL_TYPE_REG | 0644;
    std::string data;
    int64_t uid = 0, gid = 0;
    // A null name means the entry gets no name at all, and its keyword is then missing from the
    // line.
    const char *uname = "root";
    const char *gname = "wheel";
    unsigned nlink = 1;
    int64_t mtime = 1234567890;
    // A count of nanoseconds. The writer prints it after the dot as a plain integer, not as a
    // decimal fraction: 5 gives ".5" and 123 gives ".123".
    long mtime_nsec = 5;
    const char *symlink = nullptr;
    const char *fflags = nullptr;
    dev_t rdevmajor = 0, rdevminor = 0;
};

member make(std::string path, mode_t mode = KOFREL_TYPE_REG | 0644) {
    member m;
    m.path = std::move(path);
    m.mode = mode;
    return m;
}

member dir(std::string path) {
    member m = make(std::move(path));
    m.mode = KOFREL_TYPE_DIR | 0755;
    // A directory's line carries no nlink keyword even with this count above 1, which the exact
    // strings below check.
    m.nlink = 2;
    return m;
}

// Turns a member into a library entry, owned by the returned pointer. The size is taken from the
// data, so "abc" declares 3 bytes and a member without data declares 0.
kofrel_entry_ptr make_entry(const member &m) {
    kofrel_entry_ptr e(kofrel_entry_new());
    kofrel_entry_copy_pathname(e.get(), m.path.c_str());
    kofrel_entry_set_mode(e.get(), m.mode);
    kofrel_entry_set_size(e.get(), static_cast<int64_t>(m.data.size()));
    kofrel_entry_set_uid(e.get(), m.uid);
    kofrel_entry_set_gid(e.get(), m.gid);
    if (m.uname != nullptr)
        kofrel_entry_copy_uname(e.get(), m.uname);
    if (m.gname != nullptr)
        kofrel_entry_copy_gname(e.get(), m.gname);
    kofrel_entry_set_nlink(e.get(), m.nlink);
    kofrel_entry_set_mtime(e.get(), m.mtime, m.mtime_nsec);
    if (m.symlink != nullptr)
        kofrel_entry_copy_symlink(e.get(), m.symlink);
    if (m.fflags != nullptr)
        kofrel_entry_copy_fflags_text(e.get(), m.fflags);
    // Set for every type, but the device keyword is expected on character and block devices alone.
    kofrel_entry_set_rdevmajor(e.get(), m.rdevmajor);
    kofrel_entry_set_rdevminor(e.get(), m.rdevminor);
    return e;
}

/* The manifest of the members, written with the options. */
std::string write_spec(const std::vector<member> &members, const char *options = nullptr) {
    // The calls follow the order the writer needs: format, options, open, then header, data and
    // finish for each entry, then close. The text is read after the close, when buffered output
    // has reached the sink.
    sink out;
    kofrel_handle *a = kofrel_write_new();
    EXPECT_EQ(kofrel_write_set_format_mtree(a), KOFREL_OK);
    EXPECT_EQ(kofrel_format(a), KOFREL_FORMAT_MTREE);
    if (options != nullptr) {
        // Options must be accepted here, so a test of a refused option has to drive a handle
        // itself.
        EXPECT_EQ(kofrel_write_set_format_options(a, options), KOFREL_OK) << kofrel_error_string(a);
    }
    EXPECT_EQ(kofrel_write_open(a, &out, nullptr, sink_write, nullptr), KOFREL_OK);
    for (const member &m : members) {
        kofrel_entry_ptr e = make_entry(m);
        EXPECT_EQ(kofrel_write_header(a, e.get()), KOFREL_OK) << kofrel_error_string(a);
        // An empty member makes no data call, so its sums have to come out right with nothing ever
        // passed in.
        if (!m.data.empty()) {
            EXPECT_EQ(kofrel_write_data(a, m.data.data(), m.data.size()),
                      static_cast<ssize_t>(m.data.size()));
        }
        EXPECT_EQ(kofrel_write_finish_entry(a), KOFREL_OK);
    }
    EXPECT_EQ(kofrel_write_close(a), KOFREL_OK);
    kofrel_write_finish(a);
    return out.bytes;
}

/* ---- Lines ----------------------------------------------------------------- */

TEST(MtreeWriter, DefaultKeywordsOfEachType) {
    member file = make("./f");
    file.data = "abc";
    // A count of 1 is left out of the line, so 2 is needed to make nlink appear.
    file.nlink = 2;
    member link = make("./l", KOFREL_TYPE_LNK | 0777);
    // The space shows that link targets are escaped like names: byte 32 is 40 in octal, giving
    // "t\040a".
    link.symlink = "t a";
    member chr = make("./c", KOFREL_TYPE_CHR | 0600);
    chr.rdevmajor = 4;
    chr.rdevminor = 64;
    member blk = make("./b", KOFREL_TYPE_BLK | 0660);
    blk.rdevmajor = 8;
    blk.rdevminor = 1;
    member fifo = make("./p", KOFREL_TYPE_FIFO | 0644);
    member sock = make("./s", KOFREL_TYPE_SOCK | 0755);
    // The set-user-ID bit must survive while the file type bits are dropped, giving mode=4755.
    member flagged = make("./n", KOFREL_TYPE_REG | 04755);
    flagged.uname = flagged.gname = nullptr;
    flagged.fflags = "nodump";
    flagged.uid = 1000;
    flagged.gid = 100;
    // Zero nanoseconds still print, as ".0".
    flagged.mtime_nsec = 0;
    const std::string spec = write_spec({dir("."), file, link, chr, blk, fifo, sock, flagged});
    EXPECT_EQ(spec,
              "#mtree\n"
              ". gname=wheel uname=root time=1234567890.5 mode=755 gid=0 uid=0 type=dir\n"
              "./f nlink=2 gname=wheel uname=root time=1234567890.5 mode=644 gid=0 uid=0 "
              "type=file size=3\n"
              "./l gname=wheel uname=root time=1234567890.5 mode=777 gid=0 uid=0 type=link "
              "link=t\\040a\n"
              "./c gname=wheel uname=root time=1234567890.5 mode=600 gid=0 uid=0 type=char "
              "device=native,4,64\n"
              "./b gname=wheel uname=root time=1234567890.5 mode=660 gid=0 uid=0 type=block "
              "device=native,8,1\n"
              "./p gname=wheel uname=root time=1234567890.5 mode=644 gid=0 uid=0 type=fifo\n"
              "./s gname=wheel uname=root time=1234567890.5 mode=755 gid=0 uid=0 type=socket\n"
              "./n flags=nodump time=1234567890.0 mode=4755 gid=100 uid=1000 type=file size=0\n");
}

TEST(MtreeWriter, NamesAreEscaped) {
    // Each special byte becomes a backslash and three octal digits: space 040, "=" 075, "#" 043,
    // backslash 134, tab 011. The two bytes of the UTF-8 letter are escaped one by one, 0xc3 as
    // 303 and 0xa9 as 251.
    member m = make("a b=c#d\\e\t\xc3\xa9");
    m.uname = "o w";
    EXPECT_EQ(write_spec({m}, "mtree:!all,uname,type"),
              "#mtree\na\\040b\\075c\\043d\\134e\\011\\303\\251 uname=o\\040w type=file\n");
}

TEST(MtreeWriter, SumsOfTheDataWritten) {
    member abc = make("abc");
    abc.data = "abc";
    member empty = make("empty");
    member d = dir("d");
    // Options apply from left to right: "!all" clears the set, "all" turns on every keyword
    // including the sums that are off by default, and the rest remove what would clutter the line.
    // The directory shows that sums and size belong to files alone. With no data the CRC is the
    // complement of 0, 4294967295.
    const std::string spec = write_spec({abc, empty, d}, "mtree:!all,all,!time,!uname,!gname,"
                                                           "!mode,!uid,!gid,!nlink,!flags");
    EXPECT_EQ(spec,
              "#mtree\n"
              "abc type=file size=3 cksum=1219131554 md5digest=900150983cd24fb0d6963f7d28e17f72 "
              "rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc "
              "sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d "
              "sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
              "sha384digest=cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed808607"
              "2ba1e7cc2358baeca134c825a7 "
              "sha512digest=ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a219299"
              "2a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f\n"
              "empty type=file size=0 cksum=4294967295 md5digest=d41d8cd98f00b204e9800998ecf8427e "
              "rmd160digest=9c1185a5c5e9fc54612808977ee8f548b2258d31 "
              "sha1digest=da39a3ee5e6b4b0d3255bfef95601890afd80709 "
              "sha256digest=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 "
              "sha384digest=38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edeb"
              "fe76f65fbd51ad2f14898b95b "
              "sha512digest=cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d1"
              "3c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e\n"
              "d type=dir\n");
    /* The option names each select their keyword alone. */
    EXPECT_EQ(write_spec({abc}, "mtree:!all,md5"),
              "#mtree\nabc md5digest=900150983cd24fb0d6963f7d28e17f72\n");
    // The writer's own order decides the line, not the order of the options: cksum comes first
    // although it was asked for last.
    EXPECT_EQ(write_spec({abc}, "mtree:!all,ripemd160digest,cksum"),
              "#mtree\nabc cksum=1219131554 rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc\n");
}

// Drives the handle directly because write_spec expects each write to be taken whole.
TEST(MtreeWriter, DataBeyondTheSizeIsNotTakenOrSummed) {
    sink out;
    kofrel_handle *a = kofrel_write_new();
    kofrel_write_set_format_mtree(a);
    kofrel_write_set_format_options(a, "mtree:!all,sha1");
    kofrel_write_open(a, &out, nullptr, sink_write, nullptr);
    member m = make("f");
    m.data = "abc";
    kofrel_entry_ptr e = make_entry(m);
    ASSERT_EQ(kofrel_write_header(a, e.get()), KOFREL_OK);
    // The header declared 3 bytes, so 3 of the 6 are taken. Once the size is used up, a further
    // write returns 0 rather than an error.
    EXPECT_EQ(kofrel_write_data(a, "abcdef", 6), 3);
    EXPECT_EQ(kofrel_write_data(a, "x", 1), 0);
    // The entry is not finished explicitly, yet its line must still come out. The digest is that
    // of "abc", so the surplus bytes never reached the sum.
    kofrel_write_close(a);
    kofrel_write_finish(a);
    EXPECT_EQ(out.bytes, "#mtree\nf sha1digest=a9993e364706816aba3e25717850c26c9cd0d89d\n");
}

TEST(MtreeWriter, UnknownOptionsAreRefused) {
    kofrel_handle *a = kofrel_write_new();
    kofrel_write_set_format_mtree(a);
    // An unknown option gives a warning, not a fatal error, and the handle goes on to accept the
    // valid options that follow.
    EXPECT_EQ(kofrel_write_set_format_options(a, "mtree:colour"), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a), "Unsupported option ``colour''");
    EXPECT_EQ(kofrel_write_set_format_options(a, "mtree:sha256,indent,use-set,dironly"),
              KOFREL_OK);
    kofrel_write_finish(a);
}

TEST(MtreeWriter, DironlyDescribesDirectoriesAlone) {
    // The file's line is dropped, but its header and its 4 bytes must still be accepted, since
    // write_spec checks both results.
    member f = make("d/f");
    f.data = "data";
    EXPECT_EQ(write_spec({dir("d"), f, dir("d/e")}, "mtree:dironly,!all,type,mode"),
              "#mtree\nd mode=755 type=dir\nd/e mode=755 type=dir\n");
}

TEST(MtreeWriter, IndentedLinesAreWrapped) {
    // Keywords start at column 16, so "short" is padded with 11 spaces. The 20-byte name does not
    // fit before that column and gets a line of its own.
    member shortname = make("short");
    member longname = make("twenty-bytes-long-xx");
    // The first line is 79 characters with its backslash, so type=file would run past 80 and moves
    // down. The digest needs 16 + 77 = 93 columns, more than a line holds, and is left whole on
    // its own line.
    const char *options = "mtree:indent,!all,type,uid,gid,mode,time,uname,gname,sha256";
    const std::string spec = write_spec({shortname, longname}, options);
    // The SHA-256 of no data, as neither member has any.
    const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(spec, "#mtree\n"
                    "short           gname=wheel uname=root time=1234567890.5 mode=644 gid=0 "
                    "uid=0 \\\n"
                    "                type=file \\\n"
                    "                sha256digest=" + sha256 + "\n"
                    "twenty-bytes-long-xx \\\n"
                    "                gname=wheel uname=root time=1234567890.5 mode=644 gid=0 "
                    "uid=0 \\\n"
                    "                type=file \\\n"
                    "                sha256digest=" + sha256 + "\n");
}

TEST(MtreeWriter, UseSetStatesCommonValuesOnce) {
    member a = make("d/a");
    member b = make("d/b");
    // A value that differs from the standing set is stated on the line itself: d/b gives mode=600
    // and leaves the set alone.
    b.mode = KOFREL_TYPE_REG | 0600;
    member c = make("e/c");
    // The new directory's first file changes the set. The missing uname has to be unset, or a
    // reader would give the file "root"; uid is set to 5, and values that still hold are not
    // repeated.
    c.uid = 5;
    c.uname = nullptr;
    // The link differs from the set in force by then, so it states uname=root and uid=0 again
    // along with its own mode and type.
    member link = make("e/l", KOFREL_TYPE_LNK | 0777);
    link.symlink = "c";
    const std::string spec =
        write_spec({dir("d"), a, b, dir("e"), c, link}, "mtree:use-set,!time,!flags");
    EXPECT_EQ(spec, "#mtree\n"
                    "d gname=wheel uname=root mode=755 gid=0 uid=0 type=dir\n"
                    "/set type=file uname=root uid=0 gname=wheel gid=0 mode=644\n"
                    "d/a size=0\n"
                    "d/b mode=600 size=0\n"
                    "..\n"
                    "e mode=755 type=dir\n"
                    "/unset uname\n"
                    "/set uid=5\n"
                    "e/c size=0\n"
                    "e/l uname=root mode=777 uid=0 type=link link=c\n");
}

/* A reader takes the names without a "/" after a directory's line of
 * that kind as names inside the directory, until a ".." line. */
TEST(MtreeWriter, TopLevelNamesAfterADirectoryStayTopLevel) {
    // A ".." is due when a name without "/" follows such a directory: before b, before d even
    // though c is empty, and before h. The names a/f, d/e and ./g contain a "/", so none precedes
    // them.
    const std::string spec = write_spec({dir("a"), make("a/f"), make("b"), dir("c"), dir("d"),
                                         dir("d/e"), make("./g"), make("h")},
                                        "mtree:!all,type");
    EXPECT_EQ(spec, "#mtree\na type=dir\na/f type=file\n..\nb type=file\nc type=dir\n..\n"
                    "d type=dir\nd/e type=dir\n./g type=file\n..\nh type=file\n");
    format_test::memory_reader r(kofrel_read_support_format_mtree, spec, 512, false);
    std::vector<std::string> paths;
    while (r.next() == KOFREL_OK)
        paths.push_back(kofrel_entry_pathname(r.entry));
    // The ".." lines steer the reader but yield no entries of their own, so exactly the eight
    // names come back.
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/f", "b", "c", "d", "d/e", "./g", "h"}));
}

TEST(MtreeWriter, OutputIsNotPadded) {
    const std::string spec = write_spec({dir(".")});
    EXPECT_EQ(spec.back(), '\n');
    // The text is 80 bytes, so padding even to a single 512-byte block would break this limit.
    EXPECT_LT(spec.size(), 200u);
    // The "#mtree" line comes with the first entry, so an archive without entries is wholly empty.
    EXPECT_EQ(write_spec({}), "");
}

/* ---- Round trip ----------------------------------------------------------- */

class MtreeRoundTrip : public ::testing::Test {
protected:
    // Each test runs inside a fresh directory, so manifest names can be relative. The old working
    // directory must be saved before the change, as TearDown returns to it.
    void SetUp() override {
        // A writable array is needed because mkdtemp puts the chosen name in place of the X's.
        char templ[] = "/tmp/kofrel_mtree_w_XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        char cwd[PATH_MAX];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        old_cwd_ = cwd;
        ASSERT_EQ(::chdir(root_.c_str()), 0);
    }
    void TearDown() override {
        // Leave the directory before deleting it, or the process would be left with a working
        // directory that no longer exists.
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
    std::string root_, old_cwd_;
};

TEST_F(MtreeRoundTrip, TheReaderGetsBackWhatWasWritten) {
    ASSERT_EQ(::mkdir("odd dir=#", 0755), 0);
    // The manifest holds no file contents, so the reader can return them only if this file exists
    // under the very name it decodes, backslash and trailing newline included.
    std::ofstream("odd dir=#/f\\ile\n", std::ios::binary) << "contents\n";
    member d = dir("odd dir=#");
    d.uid = 3;
    d.gid = 4;
    member f = make("odd dir=#/f\\ile\n");
    f.data = "contents\n";
    f.mode = KOFREL_TYPE_REG | 0640;
    f.uid = 3;
    f.gid = 4;
    // A time that a file created just now cannot have, so reading 99 back proves that the
    // manifest's value wins over the one on disk.
    f.mtime = 99;
    f.mtime_nsec = 123;
    member l = make("odd dir=#/l", KOFREL_TYPE_LNK | 0777);
    l.symlink = "a \\ target";
    // The same checks run on the plain layout and on one with /set lines and wrapped lines, which
    // must mean the same to the reader.
    for (const char *options : {"mtree:sha512,cksum", "mtree:use-set,indent,sha512,cksum"}) {
        SCOPED_TRACE(options);
        const std::string spec = write_spec({d, f, l}, options);
        format_test::memory_reader r(kofrel_read_support_format_mtree, spec, 3, false);
        ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
        EXPECT_STREQ(kofrel_entry_pathname(r.entry), "odd dir=#");
        EXPECT_EQ(kofrel_entry_uid(r.entry), 3);
        EXPECT_EQ(kofrel_entry_mode(r.entry), KOFREL_TYPE_DIR | 0755);
        ASSERT_EQ(r.next(), KOFREL_OK) << r.error();
        EXPECT_STREQ(kofrel_entry_pathname(r.entry), "odd dir=#/f\\ile\n");
        EXPECT_EQ(kofrel_entry_mode(r.entry), KOFREL_TYPE_REG | 0640);
        EXPECT_EQ(kofrel_entry_gid(r.entry), 4);
        EXPECT_STREQ(kofrel_entry_uname(r.entry), "root");
        EXPECT_EQ(kofrel_entry_mtime(r.entry), 99);
        // The digits after the dot are read back as a count, so "99.123" is 123 nanoseconds and
        // not 123 milliseconds.
        EXPECT_EQ(kofrel_entry_mtime_nsec(r.entry), 123);
        // These bytes come from the file on disk, found through the working directory.
        EXPECT_EQ(r.data(), "contents\n");
        ASSERT_EQ(r.next(), KOFREL_OK) << r.error(); /* no such link on disk */
        EXPECT_STREQ(kofrel_entry_symlink(r.entry), "a \\ target");
        EXPECT_EQ(r.next(), KOFREL_EOF);
    }
}

} // namespace
