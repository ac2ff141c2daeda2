/*
 * kofrel_zip_central.h: internal to the library.
 *
 * The central directory of a zip archive held in a file that can be read
 * at any offset: found from the end record (and from the ZIP64 end record
 * that its locator points at), read once, and kept as a compact index by
 * local header offset.  The streaming reader asks it what local headers
 * cannot say: file types and permissions from Unix hosts, and the sizes of
 * members whose local headers defer them to a data descriptor.
 *
 * Parsing works on bytes; only central_directory::load reads the file.
 */
#ifndef KOFREL_ZIP_CENTRAL_H_INCLUDED
#define KOFREL_ZIP_CENTRAL_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kofrel::zip {

/* One member as the central directory lists it. */
struct central_entry {
    uint64_t local_offset = 0; /* of its local header, counted as the archive counts */
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint32_t external_attributes = 0;
    uint32_t name_at = 0; /* where its name starts in the directory's name store */
    uint16_t name_length = 0;
    uint16_t extra_length = 0; /* of its central header, a guess at its local one */
    uint8_t system = 0; /* host system, the high byte of "version made by" */
};

/* Where the end records put the central directory. */
struct directory_location {
    uint64_t entries = 0;
    uint64_t size = 0;   /* bytes of central headers */
    uint64_t offset = 0; /* as recorded: from the start of the archive */
};

/* ---- Records (no I/O) ---------------------------------------------------- */

/* The position in `tail`, the last bytes of a file, of the end record:
 * the last one whose comment ends the file, else the last one whose
 * comment lies within it. */
std::optional<size_t> find_end_record(std::span<const unsigned char> tail);

/* The 22-byte end record at `record`. */
directory_location parse_end_record(const unsigned char *record);

/* The 56 bytes of a ZIP64 end record, or nothing without its signature. */
std::optional<directory_location> parse_zip64_end_record(std::span<const unsigned char> record);

/* The central header at the start of `bytes`: its whole length with name,
 * extra field and comment, or 0 when it is not one or not whole there.
 * Sizes and the offset saturated at 32 bits are taken from its ZIP64
 * record. */
size_t parse_central_header(std::span<const unsigned char> bytes, central_entry &entry,
                            std::string_view &name);

/* The file type and permission bits that a Unix host recorded in the
 * external attributes, or 0 when the entry has none. */
uint32_t unix_mode(const central_entry &entry);

/* ---- The directory of one archive --------------------------------------- */

class central_directory {
public:
    enum class outcome {
        absent,    /* no end record: the archive is read from its local headers only */
        loaded,
        too_large, /* more than this reader holds: local headers only */
        damaged,   /* problem() says how */
        no_memory,
    };

    /* The directory of the archive that ends at byte `file_size` of `fd`,
     * read with pread, so that the descriptor's position stays as it is.
     * Local header offsets are turned into file offsets: an archive behind
     * bytes its offsets do not count (an executable, a split marker) is
     * found where it is. */
    outcome load(int fd, uint64_t file_size);
    const char *problem() const { return problem_; }

    /* The entry whose local header starts at file offset `offset`.
     * Members are read in the order of their offsets: `near` (the entry
     * last found) and the one after it are tried first. */
    const central_entry *find(uint64_t offset, const central_entry *near = nullptr) const;
    /* The entries, by local header offset. */
    std::span<const central_entry> entries() const { return entries_; }
    std::string_view name(const central_entry &entry) const;
    size_t size() const { return entries_.size(); }
    /* The file offset of the first central header, and the bytes of them
     * all, read and checked by load(). */
    uint64_t start() const { return start_; }
    uint64_t byte_size() const { return byte_size_; }

private:
    outcome damaged(const char *problem);
    outcome read_entries(int fd, uint64_t start, const directory_location &where);

    std::vector<central_entry> entries_; /* by local header offset */
    std::string names_;
    uint64_t start_ = 0;
    uint64_t byte_size_ = 0;
    const char *problem_ = nullptr;
};

/* For tests: whether the reader, holding the directory of a file, reads
 * the file with pread (the default), or streams it as it streams a pipe. */
void read_files_with_pread(bool on);

} // namespace kofrel::zip

#endif /* KOFREL_ZIP_CENTRAL_H_INCLUDED */
