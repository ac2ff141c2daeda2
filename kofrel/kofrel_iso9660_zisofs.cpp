/*
 * The zisofs decoder (see kofrel_iso9660_zisofs.h).  Every pointer of the
 * table is checked before the first block is decoded, each block must
 * inflate to exactly its share of the file, and its Adler-32 must match,
 * so that the contents handed out never pass the size the ZF entry
 * records.
 */
#include "kofrel_iso9660_zisofs.h"

#include <algorithm>
#include <new>

#include <zlib.h>

#include "kofrel_endian.h"

namespace kofrel::iso9660 {

namespace {

/* Blocks of zeros are handed out from here. */
const unsigned char zero_block[size_t{1} << zisofs::max_log2] = {};

constexpr size_t zlib_header_size = 2, adler_size = 4;

/* The two bytes before deflate data in a zlib stream: deflate with a
 * window of at most 32 KiB, the check bits right, no preset dictionary. */
bool is_zlib_header(unsigned cmf, unsigned flg) {
    // For example, 0x78 0x9c passes: the low four bits are 8, the high four are 7, 120 * 256 + 156
    // = 30876 is 31 * 996, and bit 0x20 of the second byte is clear.
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 &&
           (flg & 0x20) == 0;
}

} // namespace

const char *zisofs_decoder::start(unsigned log2_block, uint64_t uncompressed, uint64_t stored) {
    // Set before the checks, so that after a refused start decode() returns an empty step and
    // input_wanted() returns 0.
    stage_ = stage::done;
    if (log2_block < zisofs::min_log2 || log2_block > zisofs::max_log2)
        return "Illegal zisofs block size";
    log2_ = log2_block;
    uncompressed_ = uncompressed;
    stored_ = stored;
    const uint64_t block_size = uint64_t{1} << log2_;
    // Rounds up. With log2_block 15 and 100000 bytes, (100000 + 32767) >> 15 gives 4 blocks, and
    // the table takes (4 + 1) * 4 = 20 bytes, since one extra pointer marks the end of the last
    // block. An empty file has no blocks and a single pointer.
    blocks_ = static_cast<size_t>((uncompressed + block_size - 1) >> log2_);
    const uint64_t table_size = (uint64_t{blocks_} + 1) * 4;
    // The table is compared first so that the subtraction cannot wrap.
    if (table_size > stored || zisofs::header_size > stored - table_size)
        return "Illegal zisofs block pointers";
    try {
        header_.clear();
        header_.reserve(zisofs::header_size);
        table_.clear();
        table_size_ = static_cast<size_t>(table_size);
        table_.reserve(table_size_);
        small_.clear();
        small_.reserve(adler_size);
        // Sized for the largest block rather than this file's, so one buffer serves every later
        // start(); the extra byte is the room inflate_block() needs to notice an overrun.
        if (!out_)
            out_ = std::make_unique<unsigned char[]>((size_t{1} << zisofs::max_log2) + 1);
    } catch (const std::bad_alloc &) {
        return "No memory for zisofs decompression";
    }
    consumed_ = 0;
    block_ = 0;
    wanted_ = 1;
    stage_ = stage::header;
    return nullptr;
}

// Valid for i from 0 to blocks_ inclusive, once the whole table has been collected.
uint32_t zisofs_decoder::pointer(size_t i) const {
    return kofrel_le32dec(table_.data() + 4 * i);
}

/* The contents of block i: a full block, or what is left of the file. */
size_t zisofs_decoder::block_bytes(size_t i) const {
    const uint64_t block_size = uint64_t{1} << log2_;
    // The subtraction needs i < blocks_. For 100000 bytes in 32768-byte blocks, block 3 holds
    // 100000 - 98304 = 1696.
    return static_cast<size_t>(std::min(block_size, uncompressed_ - i * block_size));
}

// The size and block size in the file's own header must agree with those given to start(), because
// blocks_ and the table size were already worked out from them.
const char *zisofs_decoder::check_header() const {
    const unsigned char *h = header_.data();
    if (!std::equal(zisofs::magic, zisofs::magic + 8, h) ||
        kofrel_le32dec(h + 8) != uncompressed_ || h[12] != zisofs::header_size_units ||
        h[13] != log2_)
        return "Illegal zisofs file body";
    return nullptr;
}

/* Pointers that go backwards, into the table or past the file are
 * refused before any block is read. */
const char *zisofs_decoder::check_pointers() const {
    // Together with the ordering and the upper bound below, this puts every pointer between the
    // end of the table and stored_. Equal neighbours are allowed: they mark a block of zeros.
    if (pointer(0) < zisofs::header_size + table_.size())
        return "Illegal zisofs block pointers";
    for (size_t i = 0; i < blocks_; ++i)
        if (pointer(i + 1) < pointer(i))
            return "Illegal zisofs block pointers";
    if (pointer(blocks_) > stored_)
        return "Illegal zisofs block pointers";
    return nullptr;
}

// Gathers a fixed-size item that may arrive split over several calls; `into` keeps the part
// already received. Both counters advance: s.consumed is relative to this call's input, consumed_
// to the start of the stored file.
bool zisofs_decoder::collect(std::span<const unsigned char> in, size_t want,
                             std::vector<unsigned char> &into, step &s) {
    const size_t n = std::min(in.size(), want - into.size());
    into.insert(into.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    s.consumed += n;
    consumed_ += n;
    return into.size() == want;
}

void zisofs_decoder::start_block(step &s) {
    const uint32_t begin = pointer(block_), end = pointer(block_ + 1);
    // A block with no stored bytes is output at once without touching the input, and the stage
    // stays at next_block.
    if (begin == end) {
        s.out = zero_block;
        s.out_size = block_bytes(block_);
        s.out_offset = static_cast<int64_t>(block_) << log2_;
        ++block_;
        return;
    }
    // Counts the stored bytes of this block not yet used. It cannot wrap, as check_pointers() has
    // refused descending pointers.
    block_left_ = end - begin;
    block_out_ = 0;
    adler_ = adler32(0, nullptr, 0);
    small_.clear();
    stage_ = stage::zlib_header;
}

void zisofs_decoder::inflate_block(std::span<const unsigned char> in, step &s) {
    // Input is cut at the block's end pointer, so the inflater never reads into the next block.
    const std::span<const unsigned char> offered =
        in.first(static_cast<size_t>(std::min<uint64_t>(in.size(), block_left_)));
    const size_t expected = block_bytes(block_);
    /* One byte of room beyond the block shows a block that inflates past it. */
    const size_t room = expected - block_out_ + 1;
    const kofrel_inflate_result r = inflater_.inflate(offered, {out_.get(), room});
    s.consumed += r.consumed;
    consumed_ += r.consumed;
    block_left_ -= r.consumed;
    if (r.status == kofrel_inflate_status::failed) {
        s.error = "zisofs decompression failed";
        return;
    }
    if (r.produced > expected - block_out_) {
        s.error = "zisofs block inflates past the block size";
        return;
    }
    if (r.produced > 0) {
        adler_ = adler32(adler_, out_.get(), static_cast<uInt>(r.produced));
        // The next inflate writes from the start of out_ again, so the caller must use this piece
        // before calling decode() again.
        s.out = out_.get();
        s.out_size = r.produced;
        s.out_offset = (static_cast<int64_t>(block_) << log2_) + static_cast<int64_t>(block_out_);
        block_out_ += r.produced;
    }
    if (r.status == kofrel_inflate_status::stream_end) {
        // Only the end of the stream can show a short block; until then the rest may still come in
        // later pieces.
        if (block_out_ != expected)
            s.error = "zisofs block inflates short of the block size";
        stage_ = stage::checksum;
        wanted_ = 1;
        return;
    }
    if (r.consumed == 0 && r.produced == 0) {
        // Nothing was consumed, so block_left_ is unchanged. If the offer already covered the rest
        // of the block, more input cannot help.
        if (offered.size() == block_left_) {
            s.error = "zisofs block ends inside its deflate stream";
            return;
        }
        // Unused deflate input is not kept here, so the caller has to offer the same bytes again
        // with at least one more.
        wanted_ = std::max(inflater_.input_wanted(), offered.size() + 1);
        return;
    }
    wanted_ = std::max<size_t>(inflater_.input_wanted(), 1);
}

void zisofs_decoder::finish_block(std::span<const unsigned char> in, step &s) {
    const size_t before = s.consumed;
    const std::span<const unsigned char> own =
        in.first(static_cast<size_t>(std::min<uint64_t>(in.size(), block_left_)));
    // small_ was emptied after the zlib header and now gathers the checksum, which is stored
    // big-endian, unlike the table.
    const bool full = collect(own, adler_size, small_, s);
    block_left_ -= s.consumed - before;
    if (!full) {
        if (block_left_ == 0)
            s.error = "zisofs block ends inside its deflate stream";
        return;
    }
    if (kofrel_be32dec(small_.data()) != adler_) {
        s.error = "zisofs block fails its checksum";
        return;
    }
    stage_ = stage::block_rest;
}

// Runs the stages until one piece of output, an error, the end or a lack of input. Stopping at the
// first piece keeps out_ from being overwritten before the caller has seen it.
zisofs_decoder::step zisofs_decoder::decode(std::span<const unsigned char> in) {
    step s;
    while (s.out_size == 0 && s.error == nullptr) {
        const std::span<const unsigned char> rest = in.subspan(s.consumed);
        switch (stage_) {
        case stage::header:
            if (!collect(rest, zisofs::header_size, header_, s))
                return s;
            s.error = check_header();
            stage_ = stage::pointers;
            break;
        case stage::pointers:
            if (!collect(rest, table_size_, table_, s))
                return s;
            s.error = check_pointers();
            stage_ = stage::next_block;
            break;
        case stage::next_block: {
            if (block_ == blocks_) {
                stage_ = stage::done;
                return s;
            }
            /* Bytes between the end of one block and the start of the next
             * are passed over. */
            const uint64_t gap = pointer(block_) - std::min<uint64_t>(consumed_, pointer(block_));
            // A block's end pointer is also the next one's start, and block_rest reads up to it,
            // so a gap can only occur between the table and block 0.
            const auto pass = static_cast<size_t>(std::min<uint64_t>(gap, rest.size()));
            s.consumed += pass;
            consumed_ += pass;
            if (pass < gap)
                return s;
            if (consumed_ > pointer(block_)) {
                s.error = "Illegal zisofs block pointers";
                break;
            }
            start_block(s);
            break;
        }
        case stage::zlib_header:
            // The block must hold at least the two header bytes and the four of the checksum.
            if (block_left_ < zlib_header_size + adler_size) {
                s.error = "zisofs block ends inside its deflate stream";
                break;
            }
            if (!collect(rest, zlib_header_size, small_, s))
                return s;
            // Subtracted only once both bytes are in, so the size test above sees the full block
            // again if the header arrives split.
            block_left_ -= zlib_header_size;
            if (!is_zlib_header(small_[0], small_[1])) {
                s.error = "zisofs block is not a zlib stream";
                break;
            }
            small_.clear();
            if (!inflater_.reset()) {
                s.error = "Can't initialize zisofs decompression.";
                break;
            }
            stage_ = stage::deflate;
            break;
        case stage::deflate: {
            const size_t before = s.consumed;
            inflate_block(rest, s);
            // A change of stage counts as progress even if no byte moved, since the stream can end
            // without either.
            if (s.out_size == 0 && s.error == nullptr && s.consumed == before &&
                stage_ == stage::deflate)
                return s; /* more input needed */
            break;
        }
        case stage::checksum:
            finish_block(rest, s);
            if (stage_ == stage::checksum && s.error == nullptr)
                return s;
            break;
        case stage::block_rest: {
            // Bytes between the checksum and the block's end pointer are skipped, which leaves
            // consumed_ exactly at the next block's start.
            const auto pass = static_cast<size_t>(std::min<uint64_t>(block_left_, rest.size()));
            s.consumed += pass;
            consumed_ += pass;
            block_left_ -= pass;
            if (block_left_ > 0)
                return s;
            ++block_;
            stage_ = stage::next_block;
            break;
        }
        case stage::done: return s;
        }
    }
    return s;
}

// The least input that lets decode() advance. Stages other than deflate keep partial items
// themselves or skip bytes, so a single byte is enough for them.
size_t zisofs_decoder::input_wanted() const {
    switch (stage_) {
    case stage::done: return 0;
    case stage::deflate: return wanted_;
    default: return 1;
    }
}

} // namespace kofrel::iso9660
