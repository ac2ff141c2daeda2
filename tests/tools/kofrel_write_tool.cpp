// kofrel_write_tool: writes an archive through the library from a
// description of its entries, for the interoperability tests.
//
//   kofrel_write_tool --format NAME [--compression NAME] [--options TEXT]
//                     [--block-size N] [--last-block N]
//                     (--output FILE | --stdout | --sparse-output FILE)
//
// NAME is a name kofrel_write_set_format_by_name knows, or "paxr" for
// restricted pax.  --output opens FILE with kofrel_write_open_filename,
// --stdout writes to descriptor 1 through the same opener; --sparse-output
// writes FILE through client callbacks that seek over writes made only of
// zero bytes, so an archive with gigabytes of zeros costs little disk.
//
// The description comes on standard input, one item per line, text in
// hexadecimal so that any bytes pass:
//
//   entry                         starts an entry
//   path HEX | symlink HEX | hardlink HEX | uname HEX | gname HEX | fflags HEX
//   type file|dir|symlink|chr|blk|fifo|sock|none
//   perm OCTAL | uid N | gid N | size N | dev N | ino N | nlink N
//   mtime S NS | atime S NS | ctime S NS | birthtime S NS
//   rdev MAJOR MINOR
//   xattr HEXNAME HEXVALUE
//   acl access|default PERMS TAG ID HEXNAME|-     (TAG: user_obj, user, ...)
//   chunk OFFSET HEX              data bytes at OFFSET
//   pattern OFFSET LENGTH SEED    LENGTH bytes of pattern(SEED) at OFFSET
//   write N                       data bytes to write (default: the size)
//
// Data is written in order from offset 0, zeros between the chunks.  One
// line per entry goes to standard error: "entry INDEX STATUS MESSAGE", then
// "close STATUS MESSAGE".  Exit status: 0 when every call returned OK, 2
// when some returned a warning or refused an entry, 1 on a fatal status.
#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "kofrel.h"

namespace {

// Exits with status 1, the same as a fatal library status. std::exit does not unwind main's
// locals, so an open handle is neither closed nor finished. The noreturn mark lets lookups such as
// type_of end in a call to die without a return after it.
[[noreturn]] void die(const std::string &message) {
    std::fprintf(stderr, "kofrel_write_tool: %s\n", message.c_str());
    std::exit(1);
}

// Turns pairs of hexadecimal digits into bytes, so "6162" gives "ab" and "00" gives a zero byte. A
// lone "-" stands for the empty string, because word() cannot read an empty field.
std::string unhex(const std::string &text) {
    if (text == "-")
        return {};
    if (text.size() % 2 != 0)
        die("odd hexadecimal text: " + text);
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

/* The pattern the tests also compute: never a zero byte. */
char pattern_byte(uint64_t i, uint64_t seed) {
    // The remainder lies in 0 to 250, so the result lies in 1 to 251. With seed 0, byte 0 is 1 %
    // 251 + 1 = 2, byte 1 is 132 + 1 = 133, and byte 2 is 263 % 251 + 1 = 13. The formula must
    // stay in step with the copy in the tests.
    return static_cast<char>((i * 131 + seed * 17 + 1) % 251 + 1);
}

// A run of entry data in one of two forms: explicit bytes, or a pattern described by length and
// seed. Empty bytes select the pattern form, so a long run needs no memory here.
struct chunk {
    uint64_t offset;
    std::string bytes;   /* explicit bytes, or */
    uint64_t length = 0; /* a pattern of this length */
    uint64_t seed = 0;
    // Explicit bytes win over length. A chunk given as "-" has neither and measures 0.
    uint64_t size() const { return bytes.empty() ? length : bytes.size(); }
};

// One entry as read from standard input. It owns its kofrel_entry through the unique_ptr, so it
// can be moved but not copied, and the vector moves it when it grows.
struct entry_description {
    struct entry_deleter {
        void operator()(kofrel_entry *e) const noexcept { kofrel_entry_free(e); }
    };
    std::unique_ptr<kofrel_entry, entry_deleter> entry{kofrel_entry_new()};
    std::vector<chunk> chunks;
    // -1 means that no "write" item was given, and write_data then uses the entry's size. A value
    // of 0 is a real request to write nothing.
    int64_t write_length = -1;
    // Stays false until a "size" item is read. While it is false, read_description sets the size
    // from the chunks.
    bool size_given = false;
};

mode_t type_of(const std::string &name) {
    if (name == "file")
        return KOFREL_TYPE_REG;
    if (name == "dir")
        return KOFREL_TYPE_DIR;
    if (name == "symlink")
        return KOFREL_TYPE_LNK;
    if (name == "chr")
        return KOFREL_TYPE_CHR;
    if (name == "blk")
        return KOFREL_TYPE_BLK;
    if (name == "fifo")
        return KOFREL_TYPE_FIFO;
    if (name == "sock")
        return KOFREL_TYPE_SOCK;
    // Zero carries no file type bits, which lets a test describe an entry without a type.
    if (name == "none")
        return 0;
    die("unknown type " + name);
}

int acl_tag_of(const std::string &name) {
    if (name == "user_obj")
        return KOFREL_ACL_USER_OBJ;
    if (name == "user")
        return KOFREL_ACL_USER;
    if (name == "group_obj")
        return KOFREL_ACL_GROUP_OBJ;
    if (name == "group")
        return KOFREL_ACL_GROUP;
    if (name == "mask")
        return KOFREL_ACL_MASK;
    if (name == "other")
        return KOFREL_ACL_OTHER;
    die("unknown ACL tag " + name);
}

// Reads one signed decimal field. A missing field, text that is not a number and a value too large
// for long long all set the stream's fail state and end the program.
int64_t number(std::istringstream &in) {
    long long v;
    if (!(in >> v))
        die("number expected");
    return v;
}

// Fields are separated by white space, so a missing field ends the program and an empty one has to
// be written as "-".
std::string word(std::istringstream &in) {
    std::string w;
    if (!(in >> w))
        die("word expected");
    return w;
}

// Carries out one description line on the current entry. The items read their fields from the
// stream in order, and text left over at the end of the line is ignored. Chunks and patterns add
// to a list, while size, type and the like go straight to the entry's setters.
void apply(entry_description &d, const std::string &key, std::istringstream &in) {
    kofrel_entry *e = d.entry.get();
    if (key == "path") {
        kofrel_entry_copy_pathname(e, unhex(word(in)).c_str());
    } else if (key == "symlink") {
        kofrel_entry_copy_symlink(e, unhex(word(in)).c_str());
    } else if (key == "hardlink") {
        kofrel_entry_copy_hardlink(e, unhex(word(in)).c_str());
    } else if (key == "uname") {
        kofrel_entry_copy_uname(e, unhex(word(in)).c_str());
    } else if (key == "gname") {
        kofrel_entry_copy_gname(e, unhex(word(in)).c_str());
    } else if (key == "fflags") {
        kofrel_entry_copy_fflags_text(e, unhex(word(in)).c_str());
    } else if (key == "type") {
        kofrel_entry_set_filetype(e, type_of(word(in)));
    } else if (key == "perm") {
        // Base 8, unlike the other numeric items: "644" becomes 420 decimal.
        kofrel_entry_set_perm(e, static_cast<mode_t>(std::stoul(word(in), nullptr, 8)));
    } else if (key == "uid") {
        kofrel_entry_set_uid(e, number(in));
    } else if (key == "gid") {
        kofrel_entry_set_gid(e, number(in));
    } else if (key == "size") {
        kofrel_entry_set_size(e, number(in));
        // Keeps a stated size from being replaced later, so the size in the header may differ from
        // where the chunks end.
        d.size_given = true;
    } else if (key == "dev") {
        kofrel_entry_set_dev(e, static_cast<dev_t>(number(in)));
    } else if (key == "ino") {
        kofrel_entry_set_ino(e, number(in));
    } else if (key == "nlink") {
        kofrel_entry_set_nlink(e, static_cast<unsigned>(number(in)));
    } else if (key == "mtime" || key == "atime" || key == "ctime" || key == "birthtime") {
        // Both fields are read into locals first, because C++ does not fix the order in which
        // function arguments are evaluated.
        const int64_t s = number(in);
        const long ns = static_cast<long>(number(in));
        if (key == "mtime")
            kofrel_entry_set_mtime(e, s, ns);
        else if (key == "atime")
            kofrel_entry_set_atime(e, s, ns);
        else if (key == "ctime")
            kofrel_entry_set_ctime(e, s, ns);
        else
            kofrel_entry_set_birthtime(e, s, ns);
    } else if (key == "rdev") {
        kofrel_entry_set_rdevmajor(e, static_cast<dev_t>(number(in)));
        kofrel_entry_set_rdevminor(e, static_cast<dev_t>(number(in)));
    } else if (key == "xattr") {
        // The two declarators are initialised from left to right, so the name is read before the
        // value. The value is passed with its size and may hold zero bytes; the name ends at its
        // first zero byte.
        const std::string name = unhex(word(in)), value = unhex(word(in));
        kofrel_entry_xattr_add_entry(e, name.c_str(), value.data(), value.size());
    } else if (key == "acl") {
        // Each field gets its own statement to keep the reading order. The ID field has to be
        // present whatever the tag is.
        const std::string type = word(in);
        // Read as decimal, so all three permission bits together are written as 7.
        const int perms = static_cast<int>(number(in));
        const int tag = acl_tag_of(word(in));
        const int id = static_cast<int>(number(in));
        const std::string name_text = word(in);
        const std::string name = unhex(name_text);
        // Any type word other than "default" selects the access list. The raw name_text is tested
        // because unhex turns "-" into an empty string, which would hide the difference from a
        // null name.
        kofrel_entry_acl_add_entry(
            e, type == "default" ? KOFREL_ACL_TYPE_DEFAULT : KOFREL_ACL_TYPE_ACCESS, perms, tag, id,
            name_text == "-" ? nullptr : name.c_str());
    } else if (key == "chunk") {
        // Braced initialisers are evaluated from left to right, so the offset is read before the
        // bytes. Parentheses would not promise this.
        chunk c{static_cast<uint64_t>(number(in)), unhex(word(in))};
        d.chunks.push_back(std::move(c));
    } else if (key == "pattern") {
        // The bytes stay empty, which is what marks this chunk as a pattern.
        chunk c{static_cast<uint64_t>(number(in)), {}};
        c.length = static_cast<uint64_t>(number(in));
        c.seed = static_cast<uint64_t>(number(in));
        d.chunks.push_back(std::move(c));
    } else if (key == "write") {
        d.write_length = number(in);
    } else {
        die("unknown item " + key);
    }
}

// Works in two passes: first it collects the items under the latest "entry" line, then it orders
// the chunks and fills in sizes. Because sizes wait for the second pass, "size" and "chunk" lines
// may come in any order within an entry.
std::vector<entry_description> read_description(std::istream &in) {
    std::vector<entry_description> entries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key;
        // A blank line yields no key and is skipped.
        if (!(fields >> key))
            continue;
        if (key == "entry") {
            entries.emplace_back();
            continue;
        }
        if (entries.empty())
            die("item before the first entry: " + key);
        apply(entries.back(), key, fields);
    }
    for (entry_description &d : entries) {
        // write_data walks the chunks with one index that only moves forward, so they must be in
        // offset order whatever order the lines had.
        std::sort(d.chunks.begin(), d.chunks.end(),
                  [](const chunk &x, const chunk &y) { return x.offset < y.offset; });
        // The size defaults to the furthest chunk end. Three bytes at offset 0 and a pattern of 50
        // at offset 100 end at 3 and 150, giving 150. An entry without chunks gets size 0.
        uint64_t end = 0;
        for (const chunk &c : d.chunks)
            end = std::max(end, c.offset + c.size());
        if (!d.size_given)
            kofrel_entry_set_size(d.entry.get(), static_cast<int64_t>(end));
    }
    return entries;
}

/* ---- Sparse output: seeks over zero-only writes ---------------------------- */

struct sparse_file {
    int fd = -1;
    int64_t length = 0;
};

bool all_zero(const char *p, size_t n) {
    // Once the first byte is known to be zero, comparing the buffer with itself shifted by one
    // shows that each byte equals the one before it. For 0, 0, 5 the pairs are 0 with 0 and 0 with
    // 5, so the test fails. The n == 0 check must come first, as it guards p[0] and n - 1.
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Write callback: returns the number of bytes taken, or -1 after setting an error on the handle. A
// buffer is skipped only when it is zero throughout; a single other byte makes the whole buffer go
// to write.
ssize_t sparse_write(kofrel_handle *a, void *data, const void *buffer, size_t length) {
    auto *f = static_cast<sparse_file *>(data);
    const char *p = static_cast<const char *>(buffer);
    if (all_zero(p, length)) {
        // Moving the position writes nothing. The gap reads back as zeros once a later write or
        // the final ftruncate extends the file past it.
        if (lseek(f->fd, static_cast<off_t>(length), SEEK_CUR) < 0) {
            kofrel_set_error(a, errno, "Seek error");
            return -1;
        }
        f->length += static_cast<int64_t>(length);
        return static_cast<ssize_t>(length);
    }
    const ssize_t n = ::write(f->fd, p, length);
    if (n <= 0) {
        kofrel_set_error(a, errno, "Write error");
        return -1;
    }
    // Counts what write accepted, which may be less than asked, so that length still matches the
    // file position. The caller sees the same count.
    f->length += n;
    return n;
}

int sparse_close(kofrel_handle *a, void *data) {
    auto *f = static_cast<sparse_file *>(data);
    int status = KOFREL_OK;
    // A seek past the end does not lengthen a file, so trailing zeros would be lost without this.
    // After 512 data bytes and 1024 skipped zeros the file is 512 bytes long until it is set to
    // 1536 here.
    if (ftruncate(f->fd, static_cast<off_t>(f->length)) != 0) {
        kofrel_set_error(a, errno, "Truncate error");
        status = KOFREL_FATAL;
    }
    // The descriptor is closed even when setting the length failed; the status still reports that
    // failure.
    close(f->fd);
    return status;
}

/* ---- Writing --------------------------------------------------------------- */

struct options {
    std::string format, compression, option_text, output;
    enum { to_file, to_stdout, to_sparse_file } target = to_file;
    // -1 here and in last_block means not given, and main then leaves the library's own setting
    // alone. Zero is passed on.
    int block_size = -1;
    int last_block = -1;
};

[[noreturn]] void usage() {
    die("usage: kofrel_write_tool --format NAME [--compression NAME] [--options TEXT]\n"
        "       [--block-size N] [--last-block N] (--output FILE | --stdout | --sparse-output "
        "FILE)");
}

options parse_options(int argc, char **argv) {
    options o;
    bool have_target = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the argument after the option. It advances the loop's own i through the reference
        // capture, so the loop does not read the value again as an option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (arg == "--format") {
            o.format = value();
        } else if (arg == "--compression") {
            o.compression = value();
        } else if (arg == "--options") {
            o.option_text = value();
        } else if (arg == "--block-size") {
            o.block_size = std::stoi(value());
        } else if (arg == "--last-block") {
            o.last_block = std::stoi(value());
        } else if (arg == "--output") {
            // If several output options are given, the last one decides the target.
            o.output = value(), o.target = options::to_file, have_target = true;
        } else if (arg == "--stdout") {
            o.target = options::to_stdout, have_target = true;
        } else if (arg == "--sparse-output") {
            o.output = value(), o.target = options::to_sparse_file, have_target = true;
        } else {
            usage();
        }
    }
    // Only the format and a target are required; an empty compression name means none.
    if (o.format.empty() || !have_target)
        usage();
    return o;
}

// An unknown name ends the program here, while a compression the library refuses comes back as a
// status for main to report.
int select_compression(kofrel_handle *a, const std::string &name) {
    if (name.empty() || name == "none")
        return kofrel_write_set_compression_none(a);
    if (name == "gzip")
        return kofrel_write_set_compression_gzip(a);
    if (name == "bzip2")
        return kofrel_write_set_compression_bzip2(a);
    if (name == "xz")
        return kofrel_write_set_compression_xz(a);
    if (name == "lzma")
        return kofrel_write_set_compression_lzma(a);
    die("unknown compression " + name);
}

// Replaces a null pointer with an empty string, since both %s and std::string concatenation need a
// real one.
const char *message(kofrel_handle *a) {
    const char *text = kofrel_error_string(a);
    return text != nullptr ? text : "";
}

/* Writes the entry's data: its chunks in order, zeros between them. */
int write_data(kofrel_handle *a, const entry_description &d) {
    // One block of 1 MiB shared by all calls. Its size is also the most that a single write of
    // zeros can cover.
    static const std::string zeros(1 << 20, '\0');
    // A "write" count overrides the size in the header, so a test can offer more or less data than
    // announced. A negative size is raised to 0 before the cast, which would otherwise make it
    // huge.
    const uint64_t total =
        d.write_length >= 0
            ? static_cast<uint64_t>(d.write_length)
            : static_cast<uint64_t>(std::max<int64_t>(0, kofrel_entry_size(d.entry.get())));
    std::string piece;
    uint64_t at = 0;
    size_t next = 0;
    // Each round writes one piece, from a chunk or from the hole before it. With "abc" at offset 5
    // and a total of 10, the rounds write 5 zeros, 3 bytes and 2 zeros.
    while (at < total) {
        const char *bytes;
        size_t n;
        if (next < d.chunks.size() && d.chunks[next].offset <= at) {
            const chunk &c = d.chunks[next];
            const uint64_t within = at - c.offset;
            // The piece ends at the chunk's end, at the total or after 65536 bytes, whichever
            // comes first. A pattern of 100000 bytes goes out as 65536 and then 34464, which keeps
            // the buffer small.
            n = static_cast<size_t>(std::min<uint64_t>({c.size() - within, total - at, 65536}));
            if (!c.bytes.empty()) {
                bytes = c.bytes.data() + within;
            } else {
                piece.resize(n);
                // The index counts from the start of the chunk, not of the piece, so the pattern
                // runs on unbroken across pieces.
                for (size_t i = 0; i < n; ++i)
                    piece[i] = pattern_byte(within + i, c.seed);
                bytes = piece.data();
            }
            if (within + n == c.size())
                ++next;
        } else {
            // The hole reaches to the next chunk, or to the total after the last one. That chunk
            // starts beyond at, so n is above zero and the loop moves on.
            const uint64_t hole_end = next < d.chunks.size() ? d.chunks[next].offset : total;
            n = static_cast<size_t>(std::min<uint64_t>({hole_end - at, total - at, zeros.size()}));
            bytes = zeros.data();
        }
        const ssize_t written = kofrel_write_data(a, bytes, n);
        // A negative result is a library status and is handed to main unchanged.
        if (written < 0)
            return static_cast<int>(written);
        if (static_cast<size_t>(written) != n)
            return KOFREL_OK; /* the writer holds no more for this entry */
        at += n;
    }
    return KOFREL_OK;
}

} // namespace

int main(int argc, char **argv) {
    std::setlocale(LC_ALL, ""); /* names convert to UTF-8 by the locale */
    const options o = parse_options(argc, argv);
    // The whole description is read before any output is opened, so a malformed line ends the
    // program without creating or truncating the output file.
    const std::vector<entry_description> entries = read_description(std::cin);

    kofrel_handle *a = kofrel_write_new();
    if (a == nullptr)
        die("no memory");
    int r = o.format == "paxr" ? kofrel_write_set_format_pax_restricted(a)
                               : kofrel_write_set_format_by_name(a, o.format.c_str());
    if (r != KOFREL_OK)
        die(std::string("format: ") + message(a));
    if (select_compression(a, o.compression) != KOFREL_OK)
        die(std::string("compression: ") + message(a));
    if (!o.option_text.empty() && kofrel_write_set_options(a, o.option_text.c_str()) != KOFREL_OK)
        die(std::string("options: ") + message(a));
    if (o.block_size >= 0)
        kofrel_write_set_bytes_per_block(a, o.block_size);
    if (o.last_block >= 0)
        kofrel_write_set_bytes_in_last_block(a, o.last_block);

    // The callbacks receive the address of this object, so it must outlive the open handle.
    sparse_file sparse;
    switch (o.target) {
    case options::to_file: r = kofrel_write_open_filename(a, o.output.c_str()); break;
    case options::to_stdout: r = kofrel_write_open_filename(a, nullptr); break;
    case options::to_sparse_file:
        // The file is created empty before the handle is opened, so sparse_write starts with a
        // valid descriptor at position 0 and skipped ranges hold no old data.
        sparse.fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (sparse.fd < 0)
            die("cannot create " + o.output);
        r = kofrel_write_open(a, &sparse, nullptr, sparse_write, sparse_close);
        break;
    }
    if (r != KOFREL_OK)
        die(std::string("open: ") + message(a));

    int exit_status = 0;
    // Folds one status into the exit status. A fatal status sets 1 and nothing lowers it
    // afterwards; any other failure raises 0 to 2.
    const auto note = [&](int status) {
        if (status == KOFREL_FATAL)
            exit_status = 1;
        else if (status != KOFREL_OK && exit_status == 0)
            exit_status = 2;
    };
    // A fatal status stops the entries, but the close below still runs and is reported.
    for (size_t i = 0; i < entries.size() && exit_status != 1; ++i) {
        const entry_description &d = entries[i];
        int status = kofrel_write_header(a, d.entry.get());
        std::fprintf(stderr, "entry %zu %d %s\n", i, status, status != KOFREL_OK ? message(a) : "");
        note(status);
        // Codes worse than a warning compare lower. Such an entry has no accepted header, so its
        // data is skipped and the next entry is tried; after a mere warning the data is still
        // written.
        if (status < KOFREL_WARN)
            continue;
        status = write_data(a, d);
        if (status != KOFREL_OK) {
            std::fprintf(stderr, "data %zu %d %s\n", i, status, message(a));
            note(status);
        }
    }
    // Closing can still fail, for example in sparse_close, so its status counts towards the exit
    // status too.
    r = kofrel_write_close(a);
    std::fprintf(stderr, "close %d %s\n", r, r != KOFREL_OK ? message(a) : "");
    note(r);
    // Comes last because message(a) above still needs the handle.
    kofrel_write_finish(a);
    return exit_status;
}
