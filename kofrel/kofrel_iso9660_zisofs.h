/*
 * kofrel_iso9660_zisofs.h: internal to the library.
 *
 * The decoder of zisofs file contents, the transparent compression that
 * Rock Ridge "ZF" entries announce.  A zisofs file holds a 16-byte header,
 * a table of block pointers and the blocks, each a zlib stream (or nothing,
 * for a block of zeros).  The decoder takes the stored bytes in whatever
 * pieces the caller has and hands out the contents block piece by block
 * piece; it does no I/O, so tests can run it over a buffer.
 */
#ifndef KOFREL_ISO9660_ZISOFS_H_INCLUDED
#define KOFREL_ISO9660_ZISOFS_H_INCLUDED

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kofrel_inflate.h"

namespace kofrel::iso9660 {

namespace zisofs {
inline constexpr unsigned char magic[8] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
inline constexpr size_t header_size = 16;
inline constexpr unsigned header_size_units = 4; /* the header size in 4-byte units */
inline constexpr unsigned min_log2 = 15, max_log2 = 17;
} // namespace zisofs

class zisofs_decoder {
public:
    struct step {
        size_t consumed = 0;                /* input bytes used */
        const unsigned char *out = nullptr; /* contents handed out, valid until the next call */
        size_t out_size = 0;
        int64_t out_offset = 0;        /* where they go in the file */
        const char *error = nullptr;   /* the stored data is damaged */
    };

    /* Starts a file: the ZF entry's block size exponent and size, and the
     * bytes stored for the file.  Returns an error text or null. */
    const char *start(unsigned log2_block, uint64_t uncompressed, uint64_t stored);

    /* Decodes from `in`, the next stored bytes not yet consumed (at most
     * what is left of the file).  A call that neither consumes nor hands
     * out anything needs at least input_wanted() bytes. */
    step decode(std::span<const unsigned char> in);
    size_t input_wanted() const;
    bool done() const { return stage_ == stage::done; }

private:
    enum class stage {
        header,      /* collecting the 16-byte file header */
        pointers,    /* collecting the block pointer table */
        next_block,  /* between blocks: a gap to pass, a zero block, or the next stream */
        zlib_header, /* the two bytes before a block's deflate data */
        deflate,     /* the block's deflate data */
        checksum,    /* the Adler-32 of the block's contents */
        block_rest,  /* stored bytes after the stream, up to the next pointer */
        done,        /* all blocks handed out */
    };

    const char *check_header() const;
    const char *check_pointers() const;
    /* Collects up to `want` bytes of `in` into `into`; true when full. */
    bool collect(std::span<const unsigned char> in, size_t want, std::vector<unsigned char> &into,
                 step &s);
    void start_block(step &s);
    void inflate_block(std::span<const unsigned char> in, step &s);
    void finish_block(std::span<const unsigned char> in, step &s);
    uint32_t pointer(size_t i) const;
    size_t block_bytes(size_t i) const;

    stage stage_ = stage::done;
    unsigned log2_ = 0;
    uint64_t uncompressed_ = 0;
    uint64_t stored_ = 0;
    size_t blocks_ = 0;
    size_t table_size_ = 0; /* bytes of the pointer table */
    uint64_t consumed_ = 0; /* stored bytes of the file used so far */
    std::vector<unsigned char> header_, table_, small_;
    size_t block_ = 0;          /* the block being decoded */
    uint64_t block_left_ = 0;   /* its stored bytes not yet used */
    size_t block_out_ = 0;      /* its contents handed out so far */
    uint32_t adler_ = 1;        /* of those contents */
    size_t wanted_ = 1;
    std::unique_ptr<unsigned char[]> out_;
    kofrel_inflater inflater_;
};

} // namespace kofrel::iso9660

#endif /* KOFREL_ISO9660_ZISOFS_H_INCLUDED */
