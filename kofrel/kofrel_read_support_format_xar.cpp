/*
 * The xar reader: the 28-byte header, the zlib-compressed XML table of
 * contents (parsed in kofrel_read_support_format_xar_toc.cpp) and the heap,
 * whose file data and extended-attribute values are stored as they are or
 * encoded with zlib, bzip2, lzma or xz, each checked against the sizes and
 * checksums the TOC states.  Entries come out in increasing order of their
 * TOC ids, and the heap is read front to back: an archive whose data lies
 * in another order fails those entries with "Cannot seek.".
 */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "kofrel_crypto_functions.h"
#include "kofrel_read_private.h"
#include "kofrel_read_support_format_xar_private.h"
#include "kofrel_read_toolkit.h"

namespace {

namespace xar = kofrel::xar;
using kofrel::crypto;

/* The bits a bid checks: magic (32), header size (16), version (16) and
 * a known checksum algorithm (32). */
constexpr int header_bid = 96;

constexpr size_t output_buffer_size = 32768;
constexpr uint64_t decoder_memory_limit = uint64_t{1} << 30;
/* Values are decoded whole into the entry; larger ones are left out. */
constexpr int64_t max_attribute_size = int64_t{16} << 20;

/* Files without a mode: not writable by others. */
constexpr mode_t default_file_perm = 0644;
constexpr mode_t default_dir_perm = 0755;

constexpr const char *truncated_archive = "Truncated archive file";
constexpr const char *size_error = "Decompressed size error";
constexpr const char *sumcheck_error = "Sumcheck error";

int misc_error(kofrel_read *a, int status, const char *message) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s", message);
    return status;
}

int no_memory(kofrel_read *a) {
    kofrel_set_error(a, ENOMEM, "Out of memory");
    return KOFREL_FATAL;
}

/* ---- Checksums ------------------------------------------------------------ */

struct md_context_deleter {
    void operator()(EVP_MD_CTX *c) const noexcept { crypto().EVP_MD_CTX_free(c); }
};

/* The method of a digest other than none; libcrypto must be there. */
const EVP_MD *message_digest(xar::digest algorithm) {
    const kofrel::crypto_functions &c = crypto();
    switch (algorithm) {
    case xar::digest::sha1: return c.EVP_sha1();
    case xar::digest::md5: return c.EVP_md5();
    case xar::digest::sha256: return c.EVP_sha256();
    case xar::digest::sha512: return c.EVP_sha512();
    case xar::digest::none: break;
    }
    return nullptr;
}

/* A finished digest, held in place: checking one allocates nothing. */
struct digest_value {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;

    std::string_view view() const {
        return {reinterpret_cast<const char *>(bytes), length};
    }
};

/* A running digest over the bytes of one region (or of the TOC). */
class digest_worker {
public:
    /* false when the digest cannot be set up: no libcrypto, or memory.
     * The worker then runs no digest, so that nothing calls into a
     * library that is not there. */
    bool start(xar::digest algorithm) {
        algorithm_ = xar::digest::none;
        if (algorithm == xar::digest::none)
            return true;
        if (!crypto().available)
            return false;
        if (!context_)
            context_.reset(crypto().EVP_MD_CTX_new());
        if (!context_ ||
            crypto().EVP_DigestInit_ex(context_.get(), message_digest(algorithm), nullptr) != 1)
            return false;
        algorithm_ = algorithm;
        return true;
    }
    void update(const void *bytes, size_t size) {
        if (algorithm_ != xar::digest::none && size > 0)
            crypto().EVP_DigestUpdate(context_.get(), bytes, size);
    }
    /* The digest of what was fed since the start; empty for none. */
    digest_value finish() {
        digest_value value;
        if (algorithm_ == xar::digest::none ||
            crypto().EVP_DigestFinal_ex(context_.get(), value.bytes, &value.length) != 1)
            value.length = 0;
        algorithm_ = xar::digest::none;
        return value;
    }
    /* No algorithm always passes; any other only the value of exactly its
     * length, so that a stated value of another length is never compared
     * beyond either end. */
    bool matches(const xar::checksum &expected) {
        if (algorithm_ == xar::digest::none)
            return true;
        const size_t length = xar::digest_length(algorithm_);
        const digest_value computed = finish();
        return expected.well_formed && expected.value.size() == length &&
               computed.length == length && expected.value == computed.view();
    }

private:
    xar::digest algorithm_ = xar::digest::none;
    std::unique_ptr<EVP_MD_CTX, md_context_deleter> context_;
};

/* ---- Decoders ---------------------------------------------------------------- */

/* One decoder for every encoding of the heap, each library's stream set up
 * once and reset for each region. */
class heap_decoder {
public:
    heap_decoder() = default;
    heap_decoder(const heap_decoder &) = delete;
    heap_decoder &operator=(const heap_decoder &) = delete;
    ~heap_decoder() {
        if (zlib_valid_)
            inflateEnd(&zlib_);
        if (bzip2_valid_)
            BZ2_bzDecompressEnd(&bzip2_);
        if (lzma_valid_)
            lzma_end(&lzma_);
    }

    int start(kofrel_read *a, xar::encoding coding);
    /* One step from `in` into `out`; `last_input` when `in` ends the
     * region's stored bytes.  Input after the end of the stream is taken
     * without output. */
    int decode(kofrel_read *a, std::span<const unsigned char> in, bool last_input,
               std::span<unsigned char> out, size_t &used, size_t &produced);
    bool finished() const { return finished_; }
    /* Ends every stream; a failure to end one is KOFREL_FATAL. */
    int close(kofrel_read *a);

private:
    int start_bzip2(kofrel_read *a);
    int start_lzma(kofrel_read *a, xar::encoding coding);
    int decode_zlib(kofrel_read *a, std::span<const unsigned char> in,
                    std::span<unsigned char> out, size_t &used, size_t &produced);
    int decode_bzip2(kofrel_read *a, std::span<const unsigned char> in,
                     std::span<unsigned char> out, size_t &used, size_t &produced);
    int decode_lzma(kofrel_read *a, std::span<const unsigned char> in, bool last_input,
                    std::span<unsigned char> out, size_t &used, size_t &produced);

    xar::encoding coding_ = xar::encoding::none;
    bool finished_ = false;
    z_stream zlib_{};
    bool zlib_valid_ = false;
    bz_stream bzip2_{};
    bool bzip2_valid_ = false;
    lzma_stream lzma_ = LZMA_STREAM_INIT;
    bool lzma_valid_ = false;
};

unsigned int clamp_uint(size_t n) {
    return static_cast<unsigned int>(std::min<size_t>(n, UINT_MAX));
}

int heap_decoder::start_bzip2(kofrel_read *a) {
    if (bzip2_valid_)
        BZ2_bzDecompressEnd(&bzip2_);
    bzip2_valid_ = false;
    bzip2_ = bz_stream{};
    int r = BZ2_bzDecompressInit(&bzip2_, 0, 0);
    if (r == BZ_MEM_ERROR) {
        bzip2_ = bz_stream{};
        r = BZ2_bzDecompressInit(&bzip2_, 0, 1); /* the slower small-memory mode */
    }
    if (r == BZ_OK) {
        bzip2_valid_ = true;
        return KOFREL_OK;
    }
    const char *detail = "??";
    int error_number = KOFREL_ERRNO_MISC;
    switch (r) {
    case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
    case BZ_MEM_ERROR:
        detail = "out of memory";
        error_number = ENOMEM;
        break;
    case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
    default: break;
    }
    kofrel_set_error(a, error_number, "Internal error initializing decompressor: %s", detail);
    return KOFREL_FATAL;
}

int heap_decoder::start_lzma(kofrel_read *a, xar::encoding coding) {
    if (lzma_valid_)
        lzma_end(&lzma_);
    lzma_valid_ = false;
    lzma_ = LZMA_STREAM_INIT;
    const lzma_ret r = coding == xar::encoding::xz
                           ? lzma_stream_decoder(&lzma_, decoder_memory_limit, LZMA_CONCATENATED)
                           : lzma_alone_decoder(&lzma_, decoder_memory_limit);
    if (r != LZMA_OK)
        return kofrel::lzma_decoder_setup_failed(a, r);
    lzma_valid_ = true;
    return KOFREL_OK;
}

int heap_decoder::start(kofrel_read *a, xar::encoding coding) {
    coding_ = coding;
    finished_ = false;
    switch (coding) {
    case xar::encoding::none: return KOFREL_OK;
    case xar::encoding::zlib: {
        const int r = zlib_valid_ ? inflateReset(&zlib_) : inflateInit(&zlib_);
        zlib_valid_ = r == Z_OK;
        if (!zlib_valid_)
            return misc_error(a, KOFREL_FATAL, "Couldn't initialize zlib stream.");
        return KOFREL_OK;
    }
    case xar::encoding::bzip2: return start_bzip2(a);
    case xar::encoding::lzma:
    case xar::encoding::xz: return start_lzma(a, coding);
    }
    return KOFREL_OK;
}

int heap_decoder::decode_zlib(kofrel_read *a, std::span<const unsigned char> in,
                              std::span<unsigned char> out, size_t &used, size_t &produced) {
    zlib_.next_in = const_cast<Bytef *>(in.data());
    zlib_.avail_in = clamp_uint(in.size());
    zlib_.next_out = out.data();
    zlib_.avail_out = clamp_uint(out.size());
    const unsigned int in_given = zlib_.avail_in, out_given = zlib_.avail_out;
    const int r = inflate(&zlib_, Z_NO_FLUSH);
    used = in_given - zlib_.avail_in;
    produced = out_given - zlib_.avail_out;
    if (r == Z_STREAM_END)
        finished_ = true;
    else if (r != Z_OK && r != Z_BUF_ERROR) /* Z_BUF_ERROR: nothing to do yet */
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "File decompression failed (%d)", r);
    return r == Z_OK || r == Z_BUF_ERROR || r == Z_STREAM_END ? KOFREL_OK : KOFREL_FATAL;
}

int heap_decoder::decode_bzip2(kofrel_read *a, std::span<const unsigned char> in,
                               std::span<unsigned char> out, size_t &used, size_t &produced) {
    bzip2_.next_in = const_cast<char *>(reinterpret_cast<const char *>(in.data()));
    bzip2_.avail_in = clamp_uint(in.size());
    bzip2_.next_out = reinterpret_cast<char *>(out.data());
    bzip2_.avail_out = clamp_uint(out.size());
    const unsigned int in_given = bzip2_.avail_in, out_given = bzip2_.avail_out;
    const int r = BZ2_bzDecompress(&bzip2_);
    used = in_given - bzip2_.avail_in;
    produced = out_given - bzip2_.avail_out;
    if (r == BZ_STREAM_END) {
        finished_ = true;
        bzip2_valid_ = false;
        if (BZ2_bzDecompressEnd(&bzip2_) != BZ_OK)
            return misc_error(a, KOFREL_FATAL, "Failed to clean up decompressor");
        return KOFREL_OK;
    }
    if (r != BZ_OK)
        return misc_error(a, KOFREL_FATAL, "bzip decompression failed");
    return KOFREL_OK;
}

int heap_decoder::decode_lzma(kofrel_read *a, std::span<const unsigned char> in,
                              bool last_input, std::span<unsigned char> out, size_t &used,
                              size_t &produced) {
    lzma_.next_in = in.data();
    lzma_.avail_in = in.size();
    lzma_.next_out = out.data();
    lzma_.avail_out = out.size();
    /* Concatenated xz streams end only when the decoder is told that the
     * input does. */
    const lzma_ret r = lzma_code(&lzma_, last_input ? LZMA_FINISH : LZMA_RUN);
    used = in.size() - lzma_.avail_in;
    produced = out.size() - lzma_.avail_out;
    if (r == LZMA_STREAM_END) {
        finished_ = true;
        lzma_end(&lzma_);
        lzma_valid_ = false;
        return KOFREL_OK;
    }
    if (r == LZMA_OK || r == LZMA_BUF_ERROR) /* LZMA_BUF_ERROR: nothing to do yet */
        return KOFREL_OK;
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "%s decompression failed(%d)",
                     coding_ == xar::encoding::xz ? "xz" : "lzma", static_cast<int>(r));
    return KOFREL_FATAL;
}

int heap_decoder::decode(kofrel_read *a, std::span<const unsigned char> in, bool last_input,
                         std::span<unsigned char> out, size_t &used, size_t &produced) {
    used = produced = 0;
    if (finished_) {
        used = in.size();
        return KOFREL_OK;
    }
    int r = KOFREL_OK;
    switch (coding_) {
    case xar::encoding::none: break;
    case xar::encoding::zlib: r = decode_zlib(a, in, out, used, produced); break;
    case xar::encoding::bzip2: r = decode_bzip2(a, in, out, used, produced); break;
    case xar::encoding::lzma:
    case xar::encoding::xz: r = decode_lzma(a, in, last_input, out, used, produced); break;
    }
    /* A decoder that takes nothing from the input it has, and gives
     * nothing, would be called again and again. */
    if (r == KOFREL_OK && !in.empty() && used == 0 && produced == 0 && !finished_)
        return misc_error(a, KOFREL_FATAL, "File decompression failed (no progress)");
    return r;
}

int heap_decoder::close(kofrel_read *a) {
    int status = KOFREL_OK;
    if (zlib_valid_ && inflateEnd(&zlib_) != Z_OK)
        status = misc_error(a, KOFREL_FATAL, "Failed to clean up zlib decompressor");
    zlib_valid_ = false;
    if (bzip2_valid_ && BZ2_bzDecompressEnd(&bzip2_) != BZ_OK)
        status = misc_error(a, KOFREL_FATAL, "Failed to clean up bzip2 decompressor");
    bzip2_valid_ = false;
    if (lzma_valid_)
        lzma_end(&lzma_);
    lzma_valid_ = false;
    return status;
}

/* ---- Reader state -------------------------------------------------------------- */

/* One heap region being read: a file's data, an attribute's value or the
 * TOC itself. */
struct region_reader {
    xar::encoding coding = xar::encoding::none;
    int64_t stored_left = 0; /* stored bytes not yet consumed */
    int64_t delivered = 0;   /* decoded bytes handed out */
    int64_t expected = 0;    /* decoded bytes there must be */
    bool drained = true;     /* the decoder holds nothing more */
    const char *oversize = size_error; /* said when it decodes to more */
};

region_reader reader_for(const xar::heap_region &region) {
    region_reader r;
    r.coding = region.coding;
    r.stored_left = region.length;
    r.expected = region.size;
    r.drained = region.coding == xar::encoding::none;
    return r;
}

const xar::heap_region no_region;

/* The current entry's data. */
struct entry_data {
    region_reader region;
    const xar::heap_region *source = &no_region; /* in the TOC's records, which stay */
    bool regular = false; /* only regular files hand out data */
    bool started = false; /* decoder and checksums set up */
    bool done = true;     /* read to the end and checked, or given up */
};

struct xar_state : kofrel_state {
    int64_t position = 0;  /* bytes consumed from the archive */
    int64_t heap_base = 0; /* position of the heap's first byte */
    bool toc_read = false;
    xar::digest toc_algorithm = xar::digest::none;
    xar::toc toc;
    size_t next_record = 0; /* in toc.by_id */
    heap_decoder decoder;
    digest_worker archived, extracted;
    std::unique_ptr<unsigned char[]> buffer;
    entry_data current;
};

xar_state *state_of(kofrel_read *a) {
    return kofrel::format_state<xar_state>(a);
}

/* ---- Moving through the archive ---------------------------------------------------- */

void consume(kofrel_read *a, xar_state *x, size_t n) {
    kofrel::read_consume(a, static_cast<int64_t>(n));
    x->position += static_cast<int64_t>(n);
}

int skip(kofrel_read *a, xar_state *x, int64_t n) {
    if (kofrel::read_skip(a, n) < 0)
        return KOFREL_FATAL;
    x->position += n;
    return KOFREL_OK;
}

bool region_fits(const xar_state *x, const xar::heap_region &region) {
    return kofrel::range_fits(region.offset, region.length, INT64_MAX - x->heap_base);
}

/* To a heap offset ahead; one behind is KOFREL_FAILED: the stream is read
 * front to back. */
int advance_to(kofrel_read *a, xar_state *x, int64_t heap_offset) {
    const int64_t target = x->heap_base + heap_offset;
    if (target == x->position)
        return KOFREL_OK;
    if (target < x->position)
        return misc_error(a, KOFREL_FAILED, "Cannot seek.");
    return skip(a, x, target - x->position);
}

/* Sets up the decoder and both checksums for a region. */
int start_region(kofrel_read *a, xar_state *x, xar::encoding coding, xar::digest archived,
                 xar::digest extracted) {
    const int r = x->decoder.start(a, coding);
    if (r != KOFREL_OK)
        return r;
    if (!x->archived.start(archived) || !x->extracted.start(extracted)) {
        if (!crypto().available) {
            kofrel_set_error(a, KOFREL_ERRNO_MISC, "Couldn't initialize checksum: %s",
                             crypto().failure.c_str());
            return KOFREL_FATAL;
        }
        kofrel_set_error(a, ENOMEM, "Couldn't initialize checksum");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

/* Counts decoded bytes against what the region says it decodes to, so
 * that a region that decodes to more stops at the first byte too many. */
int deliver(kofrel_read *a, region_reader &r, size_t n) {
    if (static_cast<uint64_t>(n) > static_cast<uint64_t>(r.expected - r.delivered))
        return misc_error(a, KOFREL_FATAL, r.oversize);
    r.delivered += static_cast<int64_t>(n);
    return KOFREL_OK;
}

/*
 * The next decoded piece of a region into *block (n > 0; stored bytes are
 * handed out in place), or n 0 once the stored bytes are all consumed and
 * the decoder has given all it holds.  Both checksums see the bytes.
 */
int region_step(kofrel_read *a, xar_state *x, region_reader &r, std::span<unsigned char> out,
                const void **block, size_t *n) {
    *block = nullptr;
    *n = 0;
    while (r.stored_left > 0 || !r.drained) {
        std::span<const unsigned char> in;
        if (r.stored_left > 0) {
            ssize_t avail = 0;
            const void *p = kofrel::read_ahead(a, 1, &avail);
            if (p == nullptr)
                return kofrel::truncated(a, avail, truncated_archive);
            in = {static_cast<const unsigned char *>(p),
                  static_cast<size_t>(std::min<int64_t>(avail, r.stored_left))};
        }
        if (r.coding == xar::encoding::none) {
            if (deliver(a, r, in.size()) != KOFREL_OK)
                return KOFREL_FATAL;
            x->archived.update(in.data(), in.size());
            x->extracted.update(in.data(), in.size());
            consume(a, x, in.size());
            r.stored_left -= static_cast<int64_t>(in.size());
            *block = in.data();
            *n = in.size();
            return KOFREL_OK;
        }
        size_t used = 0, produced = 0;
        const bool last_input = static_cast<int64_t>(in.size()) == r.stored_left;
        const int s = x->decoder.decode(a, in, last_input, out, used, produced);
        if (s != KOFREL_OK)
            return s;
        x->archived.update(in.data(), used);
        x->extracted.update(out.data(), produced);
        consume(a, x, used);
        r.stored_left -= static_cast<int64_t>(used);
        if (r.stored_left == 0 && (x->decoder.finished() || (in.empty() && produced == 0)))
            r.drained = true;
        if (produced > 0) {
            if (deliver(a, r, produced) != KOFREL_OK)
                return KOFREL_FATAL;
            *block = out.data();
            *n = produced;
            return KOFREL_OK;
        }
    }
    return KOFREL_OK;
}

/* The checks once a region is read: its decoded size, then the checksum
 * over the stored bytes and the one over the decoded bytes. */
int finish_region(kofrel_read *a, xar_state *x, const region_reader &r,
                  const xar::checksum &archived, const xar::checksum &extracted) {
    if (r.delivered != r.expected)
        return misc_error(a, KOFREL_FATAL, size_error);
    const bool archived_ok = x->archived.matches(archived);
    const bool extracted_ok = x->extracted.matches(extracted);
    if (!archived_ok || !extracted_ok)
        return misc_error(a, KOFREL_FATAL, sumcheck_error);
    return KOFREL_OK;
}

/* ---- The table of contents -------------------------------------------------------- */

struct toc_header {
    uint64_t compressed = 0;
    uint64_t uncompressed = 0;
    uint32_t algorithm = 0;
};

bool known_algorithm(uint32_t algorithm) { return algorithm <= 2; }

xar::digest toc_digest(uint32_t algorithm) {
    return algorithm == 1 ? xar::digest::sha1
                          : algorithm == 2 ? xar::digest::md5 : xar::digest::none;
}

int read_fixed_header(kofrel_read *a, xar_state *x, toc_header &h) {
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(kofrel::read_ahead(a, xar::header_size, &avail));
    if (p == nullptr)
        return kofrel::truncated(a, avail, "Truncated archive header");
    if (std::string_view(reinterpret_cast<const char *>(p), 4) != xar::magic)
        return kofrel::damaged(a, "Invalid header magic");
    const unsigned version = kofrel_be16dec(p + xar::header::version);
    if (version != xar::header_version)
        return kofrel::damaged(a, "Unsupported header version(%d)", static_cast<int>(version));
    const unsigned size = kofrel_be16dec(p + xar::header::size);
    if (size != xar::header_size)
        return kofrel::damaged(a, "Unsupported header size(%d)", static_cast<int>(size));
    h.compressed = kofrel_be64dec(p + xar::header::toc_compressed);
    h.uncompressed = kofrel_be64dec(p + xar::header::toc_uncompressed);
    h.algorithm = kofrel_be32dec(p + xar::header::checksum_algorithm);
    if (!known_algorithm(h.algorithm))
        return kofrel::damaged(a, "Unsupported TOC checksum algorithm(%u)", h.algorithm);
    /* Checked before anything is allocated for the TOC. */
    if (h.uncompressed > xar::max_toc_size)
        return kofrel::damaged(a, "TOC too large: %ju bytes (at most %ju)",
                               static_cast<uintmax_t>(h.uncompressed),
                               static_cast<uintmax_t>(xar::max_toc_size));
    if (!kofrel::length_fits(static_cast<int64_t>(h.compressed),
                             INT64_MAX - static_cast<int64_t>(xar::header_size)))
        return kofrel::damaged(a, "TOC compressed size out of range");
    consume(a, x, xar::header_size);
    return KOFREL_OK;
}

/* The TOC's XML as the parser pulls it: inflated from the archive
 * straight into the parser's buffer. */
struct toc_inflow {
    kofrel_read *a;
    xar_state *x;
    region_reader region;
    int failure = KOFREL_OK; /* the source's own failure, told instead of the parser's */
};

size_t pull_toc(void *context, char *buffer, size_t size) {
    auto *in = static_cast<toc_inflow *>(context);
    if (in->failure != KOFREL_OK)
        return 0;
    const void *block = nullptr;
    size_t n = 0;
    const int r = region_step(in->a, in->x, in->region,
                              {reinterpret_cast<unsigned char *>(buffer), size}, &block, &n);
    if (r != KOFREL_OK) {
        in->failure = r;
        return 0;
    }
    return n;
}

int report_toc_outcome(kofrel_read *a, const xar::toc_outcome &o) {
    switch (o.status) {
    case xar::toc_status::ok: return KOFREL_OK;
    case xar::toc_status::xml_error:
        return kofrel::damaged(a, "XML Parsing error: %s", o.message.c_str());
    case xar::toc_status::document_type:
        return kofrel::damaged(a, "XML Parsing error: a TOC has no document type declaration");
    case xar::toc_status::entity_reference:
        return kofrel::damaged(a, "XML Parsing error: a TOC has no entity references");
    case xar::toc_status::too_many_records:
        return kofrel::damaged(a, "The TOC lists more than %ju files and attributes",
                               static_cast<uintmax_t>(xar::max_records));
    case xar::toc_status::no_memory: return no_memory(a);
    case xar::toc_status::no_parser:
        kofrel_set_error(a, ENOMEM, "Couldn't allocate memory for xml parser");
        return KOFREL_FATAL;
    case xar::toc_status::no_library:
        kofrel_set_error(a, KOFREL_ERRNO_MISC, "Couldn't read the table of contents: %s",
                         o.message.c_str());
        return KOFREL_FATAL;
    }
    return KOFREL_FATAL;
}

/* The checksum stored in the heap over the compressed TOC. */
int verify_toc_checksum(kofrel_read *a, xar_state *x) {
    if (x->toc_algorithm == xar::digest::none)
        return KOFREL_OK;
    const xar::toc &t = x->toc;
    const size_t length = xar::digest_length(x->toc_algorithm);
    if (t.checksum_size != static_cast<int64_t>(length))
        return misc_error(a, KOFREL_FATAL, "Sumcheck error: the TOC checksum has the wrong size");
    if (!kofrel::range_fits(t.checksum_offset, t.checksum_size, INT64_MAX - x->heap_base))
        return kofrel::damaged(a, "TOC checksum offset out of range");
    const int r = advance_to(a, x, t.checksum_offset);
    if (r != KOFREL_OK)
        return KOFREL_FATAL;
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, length, &avail);
    if (p == nullptr)
        return kofrel::truncated(a, avail, truncated_archive);
    const digest_value computed = x->archived.finish();
    if (computed.length != length || std::memcmp(computed.bytes, p, length) != 0)
        return misc_error(a, KOFREL_FATAL, sumcheck_error);
    consume(a, x, length);
    return KOFREL_OK;
}

int read_toc(kofrel_read *a, xar_state *x) {
    toc_header h;
    int r = read_fixed_header(a, x, h);
    if (r != KOFREL_OK)
        return r;
    try {
        x->buffer = std::make_unique_for_overwrite<unsigned char[]>(output_buffer_size);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    x->toc_algorithm = toc_digest(h.algorithm);
    r = start_region(a, x, xar::encoding::zlib, x->toc_algorithm, xar::digest::none);
    if (r != KOFREL_OK)
        return r;
    toc_inflow in{a, x, {}};
    in.region.coding = xar::encoding::zlib;
    in.region.stored_left = static_cast<int64_t>(h.compressed);
    in.region.expected = static_cast<int64_t>(h.uncompressed);
    in.region.drained = false;
    in.region.oversize = "TOC uncompressed size error";
    const xar::toc_outcome o = xar::parse_toc(pull_toc, &in, time(nullptr), x->toc);
    /* The parser may stop before the end of the text: the rest is read all
     * the same, for the size check, the checksum and the heap's place. */
    char rest[4096];
    while (pull_toc(&in, rest, sizeof rest) > 0) {
    }
    if (in.failure != KOFREL_OK)
        return in.failure;
    r = report_toc_outcome(a, o);
    if (r != KOFREL_OK)
        return r;
    if (in.region.delivered != in.region.expected)
        return misc_error(a, KOFREL_FATAL, "TOC uncompressed size error");
    x->heap_base = x->position;
    return verify_toc_checksum(a, x);
}

/* ---- Entries ------------------------------------------------------------------------ */

/* Records refused since the last entry, told with the next one. */
struct skipped_files {
    size_t count = 0;
    uint64_t first_id = 0;
    std::string first_reason;

    void note(uint64_t id, std::string reason) {
        if (count++ == 0) {
            first_id = id;
            first_reason = std::move(reason);
        }
    }
    void report(kofrel_read *a) const {
        if (count == 1)
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Skipping file %ju: %s",
                             static_cast<uintmax_t>(first_id), first_reason.c_str());
        else
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Skipping %ju files, first file %ju: %s",
                             static_cast<uintmax_t>(count), static_cast<uintmax_t>(first_id),
                             first_reason.c_str());
    }
};

void fill_entry(kofrel_entry *entry, const xar::file_record &f, const std::string &path,
                const std::string &hardlink) {
    kofrel_entry_set_atime(entry, f.atime, 0);
    kofrel_entry_set_mtime(entry, f.mtime, 0);
    if (f.has_ctime)
        kofrel_entry_set_ctime(entry, f.ctime, 0);
    kofrel_entry_set_gid(entry, f.gid);
    if (!f.gname.empty())
        kofrel_entry_update_gname_utf8(entry, f.gname.c_str());
    kofrel_entry_set_uid(entry, f.uid);
    if (!f.uname.empty())
        kofrel_entry_update_uname_utf8(entry, f.uname.c_str());
    const bool is_dir = S_ISDIR(f.type);
    const mode_t perm = (f.presence & xar::has_mode) != 0 ? f.perm
                        : is_dir                            ? default_dir_perm
                                                            : default_file_perm;
    kofrel_entry_set_mode(entry, f.type | perm);
    /* Names the locale cannot show stay UTF-8 (or the raw bytes). */
    kofrel_entry_update_pathname_utf8(entry, path.c_str());
    if ((f.presence & xar::has_symlink) != 0)
        kofrel_entry_update_symlink_utf8(entry, f.symlink.c_str());
    kofrel_entry_set_nlink(entry, is_dir ? f.subdirs + 2 : f.nlink);
    kofrel_entry_set_size(entry, S_ISREG(f.type) ? f.data.size : 0);
    if (!hardlink.empty())
        kofrel_entry_update_hardlink_utf8(entry, hardlink.c_str());
    if ((f.presence & xar::has_inode) != 0)
        kofrel_entry_set_ino64(entry, f.ino);
    if ((f.presence & xar::has_dev) != 0)
        kofrel_entry_set_dev(entry, static_cast<dev_t>(f.dev));
    /* The device a special file stands for. */
    if ((f.presence & xar::has_devmajor) != 0)
        kofrel_entry_set_rdevmajor(entry, static_cast<dev_t>(f.rdevmajor));
    if ((f.presence & xar::has_devminor) != 0)
        kofrel_entry_set_rdevminor(entry, static_cast<dev_t>(f.rdevminor));
    if (!f.fflags.empty())
        kofrel_entry_copy_fflags_text(entry, f.fflags.c_str());
}

/* One attribute's value, decoded whole. */
int read_attribute_value(kofrel_read *a, xar_state *x, const xar::heap_region &region,
                         std::string &value) {
    int r = start_region(a, x, region.coding, region.archived.algorithm,
                         region.extracted.algorithm);
    if (r != KOFREL_OK)
        return r;
    region_reader reader = reader_for(region);
    for (;;) {
        const void *block = nullptr;
        size_t n = 0;
        r = region_step(a, x, reader, {x->buffer.get(), output_buffer_size}, &block, &n);
        if (r != KOFREL_OK)
            return r;
        if (n == 0)
            break;
        try {
            value.append(static_cast<const char *>(block), n);
        } catch (const std::bad_alloc &) {
            return no_memory(a);
        }
    }
    return finish_region(a, x, reader, region.archived, region.extracted);
}

/* The file's extended attributes, in the order of their ids. */
int read_attributes(kofrel_read *a, xar_state *x, const xar::file_record &f,
                    kofrel_entry *entry) {
    int status = KOFREL_OK;
    for (const xar::attribute &ea : f.attributes) {
        const xar::heap_region &region = ea.region;
        if (!region_fits(x, region))
            return kofrel::damaged(a, "Damaged xar TOC: attribute of file %ju out of range",
                                   static_cast<uintmax_t>(f.id));
        if (region.length > 0) {
            const int r = advance_to(a, x, region.offset);
            if (r != KOFREL_OK)
                return r;
        }
        if (!kofrel::length_fits(region.size, max_attribute_size)) {
            /* Its stored bytes are passed over by the next advance. */
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Extended attribute %s of %jd bytes is too large; left out",
                             ea.name.c_str(), static_cast<intmax_t>(region.size));
            status = KOFREL_WARN;
            continue;
        }
        std::string value;
        const int r = read_attribute_value(a, x, region, value);
        if (r != KOFREL_OK)
            return r;
        if (!ea.name.empty())
            kofrel_entry_xattr_add_entry(entry, ea.name.c_str(), value.data(), value.size());
    }
    return status;
}

/* The entry's data: set up for reading, the stream moved to it. */
int prepare_data(kofrel_read *a, xar_state *x, const xar::file_record &f) {
    entry_data &d = x->current;
    d = entry_data{};
    d.region = reader_for(f.data);
    d.source = &f.data;
    d.regular = S_ISREG(f.type);
    d.done = false;
    if (!region_fits(x, f.data))
        return kofrel::damaged(a, "Damaged xar TOC: data of file %ju out of range",
                               static_cast<uintmax_t>(f.id));
    if (f.data.length == 0)
        return KOFREL_OK;
    const int r = advance_to(a, x, f.data.offset);
    if (r != KOFREL_OK) {
        d.region.stored_left = 0;
        d.done = true;
    }
    return r;
}

/* The path of the record and of its hard-link source, or why it is
 * refused. */
xar::path_result paths_of(const xar::toc &t, uint32_t index, std::string &hardlink) {
    xar::path_result p = xar::build_path(t, index);
    const uint32_t source = t.files[index].hardlink_source;
    if (!p.ok || source == xar::no_record)
        return p;
    xar::path_result link = xar::build_path(t, source);
    if (!link.ok) {
        p.ok = false;
        p.reason = "its hard-link source is skipped: " + link.reason;
        return p;
    }
    hardlink = std::move(link.path);
    return p;
}

/* The next record that is reported, with its paths; null at the end. */
const xar::file_record *next_record(xar_state *x, skipped_files &skipped, std::string &path,
                                    std::string &hardlink) {
    const xar::toc &t = x->toc;
    while (x->next_record < t.by_id.size()) {
        const uint32_t index = t.by_id[x->next_record++];
        const xar::file_record &f = t.files[index];
        if (xar::is_bare_directory(f))
            continue;
        hardlink.clear();
        xar::path_result p = paths_of(t, index, hardlink);
        if (p.ok) {
            path = std::move(p.path);
            return &f;
        }
        skipped.note(f.id, std::move(p.reason));
    }
    return nullptr;
}

} // namespace

/* ---- Format slot functions ---------------------------------------------------------- */

static int kofrel_read_format_xar_bid(kofrel_read *a) {
    ssize_t avail = 0;
    const auto *p =
        static_cast<const unsigned char *>(kofrel::read_ahead(a, xar::header_size, &avail));
    if (p == nullptr)
        return -1;
    if (std::string_view(reinterpret_cast<const char *>(p), 4) != xar::magic ||
        kofrel_be16dec(p + xar::header::size) != xar::header_size ||
        kofrel_be16dec(p + xar::header::version) != xar::header_version ||
        !known_algorithm(kofrel_be32dec(p + xar::header::checksum_algorithm)))
        return kofrel::bid::none;
    return header_bid;
}

/*
 * A record refused for its name or its place (not a single path
 * component, under a parent that does not come before it, a hard link to
 * a refused one) is skipped, and told as a warning with the next entry;
 * when none follows, as a failure of the archive's end, so that it is
 * never lost.
 */
static int kofrel_read_format_xar_read_header(kofrel_read *a, kofrel_entry *entry) {
    xar_state *x = state_of(a);
    a->format_code = KOFREL_FORMAT_XAR;
    a->format_name = "xar";
    if (!x->toc_read) {
        const int r = read_toc(a, x);
        if (r != KOFREL_OK)
            return r;
        x->toc_read = true;
    }
    x->current = entry_data{};
    skipped_files skipped;
    std::string path, hardlink;
    const xar::file_record *f = nullptr;
    try {
        f = next_record(x, skipped, path, hardlink);
        if (f != nullptr)
            fill_entry(entry, *f, path, hardlink);
    } catch (const std::bad_alloc &) {
        return no_memory(a);
    }
    int status = KOFREL_OK;
    if (skipped.count > 0) {
        skipped.report(a);
        status = f != nullptr ? KOFREL_WARN : KOFREL_FATAL;
    }
    if (f == nullptr)
        return skipped.count > 0 ? status : KOFREL_EOF;
    const int r = read_attributes(a, x, *f, entry);
    if (r < KOFREL_WARN)
        return r;
    status = kofrel::worst_status(status, r);
    return kofrel::worst_status(status, prepare_data(a, x, *f));
}

/* The entry's last block is followed by an empty one that comes with the
 * checks, so that a mismatch never takes data with it. */
static int kofrel_read_format_xar_read_data(kofrel_read *a, const void **block, size_t *size,
                                            int64_t *offset) {
    xar_state *x = state_of(a);
    entry_data &d = x->current;
    *block = nullptr;
    *size = 0;
    *offset = d.region.delivered;
    if (!d.regular || d.done)
        return KOFREL_EOF;
    if (!d.started) {
        const int r = start_region(a, x, d.region.coding, d.source->archived.algorithm,
                                   d.source->extracted.algorithm);
        if (r != KOFREL_OK) {
            d.done = true;
            return r;
        }
        d.started = true;
    }
    const int r =
        region_step(a, x, d.region, {x->buffer.get(), output_buffer_size}, block, size);
    if (r != KOFREL_OK) {
        d.done = true;
        return r;
    }
    if (*size > 0)
        return KOFREL_OK;
    d.done = true;
    const int checked =
        finish_region(a, x, d.region, d.source->archived, d.source->extracted);
    return checked == KOFREL_OK ? KOFREL_EOF : checked;
}

/* Passes over the entry's stored bytes unread, so unchecked. */
static int kofrel_read_format_xar_read_data_skip(kofrel_read *a) {
    xar_state *x = state_of(a);
    entry_data &d = x->current;
    const int64_t left = d.region.stored_left;
    d.region.stored_left = 0;
    d.done = true;
    return left > 0 ? skip(a, x, left) : KOFREL_OK;
}

static int kofrel_read_format_xar_cleanup(kofrel_read *a) {
    const int r = state_of(a)->decoder.close(a);
    a->format->data.reset();
    return r;
}

static const kofrel::read_format_ops xar_read_ops = {
    .name = "xar",
    .bid = kofrel_read_format_xar_bid,
    .read_header = kofrel_read_format_xar_read_header,
    .read_data = kofrel_read_format_xar_read_data,
    .read_data_skip = kofrel_read_format_xar_read_data_skip,
    .cleanup = kofrel_read_format_xar_cleanup,
};

extern "C" int kofrel_read_support_format_xar(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_format_xar");
    return kofrel::read_register_format<xar_state>(a, xar_read_ops);
}
