/*
 * The read handle: client callbacks at the bottom of a chain of filters
 * chosen by bidding, a format reader chosen by bidding on top, the
 * header/data loop, and the read-ahead through which every filter and
 * format reads.
 *
 * The read-ahead hands out pointers into the block that the stage below
 * delivered whenever the requested bytes lie in one block; only a request
 * that spans blocks is assembled in the stage's copy buffer.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>

#include "kofrel_entry_private.h"
#include "kofrel_read_private.h"

// Reads an archive through a stack of stages, each pulling blocks from the one below it. Opening
// puts the client callbacks at the bottom and stacks winning filters on top; the first header
// request picks a format, which then reads the top stage through the read-ahead, consume and skip
// functions. The handle's state enforces the order of calls: options before a successful open,
// then headers, with data allowed after a header that came back OK or with a warning. A stage that
// fails stays failed and keeps its message, so later requests can repeat the reason. Closing
// releases the stages from the top down, and finishing also releases the formats and the handle.
static int read_close(kofrel_handle *h);
static int read_finish(kofrel_handle *h);

// The four null entries are the writing operations, which a read handle does not have.
static const kofrel_handle_ops read_ops = {read_close, read_finish, nullptr,
                                           nullptr,    nullptr,     nullptr};

kofrel_read::kofrel_read() : kofrel_handle(KOFREL_READ_MAGIC, &read_ops) {}

// Turns a public handle into the reader's own type. The magic check must come first: it ends the
// process on another kind of handle, and only a matching magic makes the downcast valid. The same
// check rejects a call made in a state outside allowed_states, with `function` naming the caller.
kofrel_read *kofrel::read_cast(kofrel_handle *h, uint32_t allowed_states, const char *function) {
    kofrel::check_magic(h, KOFREL_READ_MAGIC, allowed_states, function);
    return static_cast<kofrel_read *>(h);
}

extern "C" kofrel_handle *kofrel_read_new(void) {
    // This is a C entry point, so running out of memory has to come back as null and not as an
    // exception. If the entry cannot be made, the unique_ptr frees the half-built handle.
    try {
        auto a = std::make_unique<kofrel_read>();
        a->entry.reset(kofrel_entry_new());
        if (!a->entry)
            return nullptr;
        return a.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

/* ---- Registration ------------------------------------------------------ */

/* Appends a slot for `ops` unless one is there; KOFREL_FATAL with the
 * message when memory is short. */
template <class Slot, class Ops>
static int register_once(kofrel_read *a, std::deque<Slot> &slots, const Ops &ops,
                         std::unique_ptr<kofrel_state> data, const char *what) {
    // Slots are told apart by the address of their operation table, so registering the same table
    // twice is harmless and the first registration keeps its data.
    for (const Slot &slot : slots)
        if (slot.ops == &ops)
            return KOFREL_OK; /* `data` is released here */
    try {
        // A deque leaves references to its elements valid when one is appended. That matters
        // because stages point to their bidder slot and the handle points to its format slot.
        slots.push_back(Slot{&ops, std::move(data)});
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate memory to register the %s %s",
                         ops.name != nullptr ? ops.name : "unnamed", what);
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

int kofrel::read_register_filter(kofrel_read *a, const read_filter_ops &ops,
                                 std::unique_ptr<kofrel_state> data) {
    return register_once(a, a->bidders, ops, std::move(data), "filter");
}

int kofrel::read_register_format(kofrel_read *a, const kofrel::read_format_ops &ops,
                                 std::unique_ptr<kofrel_state> data) {
    return register_once(a, a->formats, ops, std::move(data), "format");
}

// True when the top stage is the bare client stage, with no filter above it, and neither its copy
// buffer nor its current block holds an unread byte. It does not ask the client for more, so it
// does not tell whether the client's input has ended.
bool kofrel::read_client_drained(const kofrel_read *a) {
    const kofrel_read_filter *top = a->filter.get();
    return top != nullptr && top->bidder == nullptr && top->below() == nullptr && top->avail == 0 &&
           top->client_avail == 0 && !top->fatal;
}

/* ---- Options ----------------------------------------------------------- */

enum { OPTION_TEXT_CAPACITY = 64 };

/* Feeds the items of `*cursor` addressed to `module` to `apply` until none
 * is left for it; returns the last scan result (< 0: syntax error) or
 * KOFREL_FATAL when `apply` failed fatally. */
template <class Apply>
static int feed_options(const char **cursor, const char *module, Apply apply, bool *fatal) {
    char key[OPTION_TEXT_CAPACITY], value[OPTION_TEXT_CAPACITY];
    // Each positive scan result is the distance the cursor moves, and 0 ends the module's turn. An
    // empty value reaches `apply` as null. Only a fatal result from `apply` stops the loop early;
    // its other results are ignored.
    for (;;) {
        const int r = kofrel::parse_options(*cursor, module, OPTION_TEXT_CAPACITY, key,
                                            OPTION_TEXT_CAPACITY, value);
        if (r <= 0)
            return r;
        if (apply(key, value[0] != '\0' ? value : nullptr) == KOFREL_FATAL) {
            *fatal = true;
            return r;
        }
        *cursor += r;
    }
}

// The result is a warning, and options applied before the bad item stay applied.
static int illegal_options(kofrel_read *a) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "Illegal format options.");
    return KOFREL_WARN;
}

extern "C" int kofrel_read_set_format_options(kofrel_handle *h, const char *text) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_set_format_options");
    if (text == nullptr || text[0] == '\0')
        return KOFREL_OK;
    // One cursor serves all the slots: the next format scans on from where the last one stopped,
    // not from the start of the text.
    const char *cursor = text;
    int last = 0;
    for (auto &slot : a->formats) {
        if (slot.ops->name == nullptr || slot.ops->options == nullptr)
            continue;
        bool fatal = false;
        last = feed_options(
            &cursor, slot.ops->name,
            [&](const char *key, const char *value) {
                // The callback finds its own slot through a->format, as bids and cleanups do. It
                // goes back to null afterwards because a non-null format would make the next
                // header request believe that one had been chosen.
                a->format = &slot;
                const int r = slot.ops->options(a, key, value);
                a->format = nullptr;
                return r;
            },
            &fatal);
        if (fatal)
            return KOFREL_FATAL;
        if (last < 0)
            break;
    }
    return last < 0 ? illegal_options(a) : KOFREL_OK;
}

extern "C" int kofrel_read_set_filter_options(kofrel_handle *h, const char *text) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_set_filter_options");
    if (text == nullptr || text[0] == '\0')
        return KOFREL_OK;
    const char *cursor = text;
    int last = 0;
    for (kofrel_read_filter *f = a->filter.get(); f != nullptr; f = f->below()) {
        kofrel_read_filter_bidder *bidder = f->bidder;
        if (bidder == nullptr || bidder->ops->options == nullptr || f->name == nullptr)
            continue;
        bool fatal = false;
        last = feed_options(
            &cursor, f->name,
            [&](const char *key, const char *value) {
                return bidder->ops->options(bidder, key, value);
            },
            &fatal);
        if (fatal)
            return KOFREL_FATAL;
        if (last < 0)
            break;
    }
    return last < 0 ? illegal_options(a) : KOFREL_OK;
}

// Gives the whole text to the formats and then to the filters. If the formats return anything but
// OK, the filters do not see the text.
extern "C" int kofrel_read_set_options(kofrel_handle *h, const char *text) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_set_options");
    kofrel_clear_error(a);
    int r = kofrel_read_set_format_options(a, text);
    if (r != KOFREL_OK)
        return r;
    r = kofrel_read_set_filter_options(a, text);
    return r != KOFREL_OK ? r : KOFREL_OK;
}

/* ---- The bottom stage: client callbacks -------------------------------- */

static ssize_t client_read_proxy(kofrel_read_filter *f, const void **block) {
    kofrel_read *a = f->archive;
    const ssize_t n = a->client_reader(a, f->data, block);
    a->compressed_position += n;
    return n;
}

// Asks the client's skipper again and again until it returns 0, since it may skip less than it was
// asked. For a request of 1000 it may return 600 and then 400; a last call, for 0 bytes, ends the
// loop. Without a skipper the answer is 0, and read_filter_skip then reads and discards instead.
static int64_t client_skip_proxy(kofrel_read_filter *f, int64_t request) {
    kofrel_read *a = f->archive;
    if (a->client_skipper == nullptr)
        return 0;
    // One ask is capped at 2^62 bytes; a larger request takes several rounds of the loop.
    const int64_t largest_ask = int64_t{1} << 62;
    int64_t total = 0;
    for (;;) {
        const int64_t got = a->client_skipper(a, f->data, std::min(request, largest_ask));
        if (got < 0)
            return got;
        if (got == 0)
            return total;
        request -= got;
        a->compressed_position += got;
        total += got;
    }
}

// Runs when the bottom stage is released. Once the client data has been given back to the closer,
// the stage drops its pointer to it.
static int client_close_proxy(kofrel_read_filter *f) {
    kofrel_read *a = f->archive;
    int r = KOFREL_OK;
    if (a->client_closer != nullptr)
        r = a->client_closer(a, f->data);
    f->data = nullptr;
    return r;
}

/* ---- Building the stream ----------------------------------------------- */

/* Closes and destroys every stage, top first. */
static int release_filters(kofrel_read *a) {
    // The chain is moved out of the handle first, so a second call finds nothing and returns OK.
    // Each stage is closed while the stages below it still exist, and its upstream is detached
    // before it is destroyed, which makes the release a loop and not a recursion of destructors.
    // One failing close does not stop the others; the worst status is returned.
    int status = KOFREL_OK;
    std::unique_ptr<kofrel_read_filter> stage = std::move(a->filter);
    while (stage) {
        if (stage->close != nullptr)
            status = kofrel::worst_status(status, stage->close(stage.get()));
        std::unique_ptr<kofrel_read_filter> below = std::move(stage->upstream);
        stage = std::move(below);
    }
    return status;
}

// Counts the client stage too, so an unfiltered stream has depth 1.
static int chain_depth(const kofrel_read *a) {
    int depth = 0;
    for (const kofrel_read_filter *f = a->filter.get(); f != nullptr; f = f->below())
        ++depth;
    return depth;
}

/* The first slot with the highest positive bid, or null. */
static kofrel_read_filter_bidder *best_filter_bidder(kofrel_read *a) {
    kofrel_read_filter_bidder *best = nullptr;
    // Starting from 0 means that a bidder must bid at least 1 to win. When none does, the stream
    // counts as fully decoded.
    int best_bid = 0;
    for (auto &slot : a->bidders) {
        const int bid = slot.ops->bid(&slot, a->filter.get());
        if (bid > best_bid) {
            best_bid = bid;
            best = &slot;
        }
    }
    return best;
}

/* Stacks filters for as long as some bidder recognises the top stage. */
static int build_stream(kofrel_read *a) {
    for (;;) {
        kofrel_read_filter_bidder *winner = best_filter_bidder(a);
        if (winner == nullptr) {
            // The handle reports the topmost filter, or "none" when only the client stage is
            // there.
            a->compression_name = a->filter->name;
            a->compression_code = a->filter->code;
            return KOFREL_OK;
        }
        // The depth includes the client stage, so exactly the limit's number of filters may be
        // stacked. With a limit of 3, three filters give depth 4, and a fourth is refused.
        if (chain_depth(a) > KOFREL_READ_MAX_FILTER_DEPTH) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT,
                             "Too many nested compression filters (more than %d)",
                             KOFREL_READ_MAX_FILTER_DEPTH);
            return KOFREL_FATAL;
        }
        std::unique_ptr<kofrel_read_filter> stage;
        try {
            stage = std::make_unique<kofrel_read_filter>();
        } catch (const std::bad_alloc &) {
            kofrel_set_error(a, ENOMEM, "No memory for a filter stage");
            return KOFREL_FATAL;
        }
        stage->bidder = winner;
        stage->archive = a;
        stage->name = winner->ops->name;
        stage->code = winner->ops->code;
        // The new stage owns the one below it before init runs, so init can read its input through
        // the stage. During init the handle itself has no top stage.
        stage->upstream = std::move(a->filter);
        const int r = winner->ops->init(stage.get());
        if (r != KOFREL_OK) {
            // A failed init may already have set a close function, which must release what it had
            // acquired. The stages below go back to the handle, so that a later open or close can
            // still close them and the client.
            if (stage->close != nullptr)
                stage->close(stage.get());
            a->filter = std::move(stage->upstream);
            return r;
        }
        a->filter = std::move(stage);
        // Asks the new stage for one byte so that damaged input fails the open and not the first
        // header. Nothing is consumed, so the next round's bidders see the same bytes. An avail of
        // 0 is no error here: the decoded stream is simply empty.
        ssize_t avail = 0;
        kofrel::read_filter_ahead(a->filter.get(), 1, &avail);
        if (avail < 0) {
            release_filters(a);
            return KOFREL_FATAL;
        }
    }
}

/* ---- Opening ----------------------------------------------------------- */

extern "C" int kofrel_read_open2(kofrel_handle *h, void *client_data,
                                 kofrel_open_callback *opener, kofrel_read_callback *reader,
                                 kofrel_skip_callback *skipper, kofrel_close_callback *closer) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_open");
    kofrel_clear_error(a);
    if (reader == nullptr)
        kofrel::fatal_exit(1, "No reader function provided to kofrel_read_open");
    /* A failed earlier open may have left its chain; its client is done. */
    release_filters(a);
    // Reset before the opener runs, so that a value from an earlier open does not linger and one
    // that the opener stores is kept.
    a->client_file_fd = -1;
    if (opener != nullptr) {
        // A failing opener is followed by the closer, and its own status is returned unchanged. No
        // stage exists yet, so a later release cannot call the closer a second time.
        const int r = opener(a, client_data);
        if (r != 0) {
            if (closer != nullptr)
                closer(a, client_data);
            return r;
        }
    }
    a->client_reader = reader;
    a->client_skipper = skipper;
    a->client_closer = closer;
    try {
        a->filter = std::make_unique<kofrel_read_filter>();
    } catch (const std::bad_alloc &) {
        if (closer != nullptr)
            closer(a, client_data); /* the client data is ours to release */
        return KOFREL_FATAL;
    }
    kofrel_read_filter *bottom = a->filter.get();
    bottom->archive = a;
    bottom->data = client_data;
    bottom->read = client_read_proxy;
    bottom->skip = client_skip_proxy;
    bottom->close = client_close_proxy;
    bottom->name = "none";
    bottom->code = KOFREL_COMPRESSION_NONE;

    // The handle leaves the new state only when the whole stream could be built. After a failure
    // it can still be opened again.
    const int r = build_stream(a);
    if (r == KOFREL_OK)
        a->state = KOFREL_STATE_HEADER;
    return r;
}

// Opens without a skipper, so skipping past buffered data is done by reading and discarding.
extern "C" int kofrel_read_open(kofrel_handle *h, void *client_data, kofrel_open_callback *opener,
                                kofrel_read_callback *reader, kofrel_close_callback *closer) {
    return kofrel_read_open2(h, client_data, opener, reader, nullptr, closer);
}

/* ---- Headers ----------------------------------------------------------- */

/* Picks the format for the rest of the archive: the first slot with the
 * highest bid, a later slot only when it bids strictly more. */
static int choose_format(kofrel_read *a) {
    kofrel_format_descriptor *best = nullptr;
    int best_bid = -1;
    for (auto &slot : a->formats) {
        // A bid function reaches its slot's data through a->format, so the slot is made current
        // for the length of its bid.
        a->format = &slot;
        const int bid = slot.ops->bid(a);
        if (bid == KOFREL_FATAL) {
            a->format = nullptr;
            return KOFREL_FATAL;
        }
        // The first slot is taken whatever it bids. A null `best` after the loop therefore means
        // that no format is registered, which is a mistake in the program, while a best bid below
        // 1 means that none recognised the input. With bids 0, 30, 30 the second slot wins, as the
        // third does not bid more.
        if (best == nullptr || bid > best_bid) {
            best = &slot;
            best_bid = bid;
        }
    }
    a->format = nullptr;
    if (best == nullptr)
        kofrel::fatal_exit(1,
                           "No formats were registered; you must invoke at least one "
                           "kofrel_read_support_format_XXX function in order to successfully read "
                           "an archive.");
    if (best_bid < 1) {
        kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Unrecognized archive format");
        return KOFREL_FATAL;
    }
    a->format = best;
    return KOFREL_OK;
}

static uint32_t state_after_header(int status, uint32_t current) {
    switch (status) {
    case KOFREL_EOF: return KOFREL_STATE_EOF;
    case KOFREL_OK:
    case KOFREL_WARN: return KOFREL_STATE_DATA;
    case KOFREL_FATAL: return KOFREL_STATE_FATAL;
    // The state stays as it was, so the caller may ask for the next header again.
    default: return current; /* KOFREL_RETRY, KOFREL_FAILED */
    }
}

/* The archive ended: a compressed stream is still decoded to its own end,
 * so that damage behind the last member (a cut, a wrong trailer) fails
 * the read, as it fails GNU tar, whose compressor reads all of it. */
static int decode_rest_of_stream(kofrel_read *a) {
    kofrel_read_filter *top = a->filter.get();
    if (top == nullptr || top->bidder == nullptr) /* no filter: the client's bytes */
        return KOFREL_EOF;
    for (;;) {
        ssize_t avail = 0;
        kofrel::read_filter_ahead(top, 1, &avail);
        if (avail < 0)
            return KOFREL_FATAL;
        if (avail == 0)
            return KOFREL_EOF;
        // Consumed on the stage itself and not through read_consume, so uncompressed_position
        // stays where the format stopped reading.
        kofrel::read_filter_consume(top, avail);
    }
}

extern "C" int kofrel_read_next_header2(kofrel_handle *h, kofrel_entry *entry) {
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA, "kofrel_read_next_header");
    // Counted on entry, so a call that ends in EOF or an error counts as well.
    ++a->file_count;
    kofrel_entry_clear(entry);
    kofrel_clear_error(a);
    // Chosen once: the format stays set for the rest of the archive.
    if (a->format == nullptr && choose_format(a) != KOFREL_OK) {
        a->state = KOFREL_STATE_FATAL;
        return KOFREL_FATAL;
    }
    if (a->state == KOFREL_STATE_DATA) {
        // The caller may have left data of the last entry unread, and the next header lies behind
        // it. The skip also puts the state back to header. A result other than OK is returned
        // before any header is read; unless it was fatal, calling again goes on to the header.
        const int r = kofrel_read_data_skip(a);
        if (r == KOFREL_FATAL)
            a->state = KOFREL_STATE_FATAL; /* the stream position is lost */
        if (r != KOFREL_OK)
            return r;
    }
    // Taken after the skip, so it is the position in the decoded stream at which the format begins
    // to read this header.
    a->header_position = a->uncompressed_position;
    int r = a->format->ops->read_header(a, entry);
    if (r == KOFREL_EOF)
        r = decode_rest_of_stream(a);
    a->state = state_after_header(r, a->state);
    // The new entry's contents start at offset 0, and a remainder of 0 makes read_data fetch a
    // fresh block instead of using one from the entry before.
    a->read_data_output_offset = 0;
    a->read_data_remaining = 0;
    return r;
}

extern "C" int kofrel_read_next_header(kofrel_handle *h, kofrel_entry **entry) {
    *entry = nullptr;
    kofrel_read *a =
        kofrel::read_cast(h, KOFREL_STATE_HEADER | KOFREL_STATE_DATA, "kofrel_read_next_header");
    // The entry belongs to the handle and is reused: the next call clears it, and it goes away
    // with the handle. The caller's pointer is set whatever the status is.
    const int r = kofrel_read_next_header2(a, a->entry.get());
    *entry = a->entry.get();
    return r;
}

extern "C" int64_t kofrel_read_header_position(kofrel_handle *h) {
    return kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_header_position")->header_position;
}

/* ---- Data -------------------------------------------------------------- */

extern "C" int kofrel_read_data_block(kofrel_handle *h, const void **block, size_t *size,
                                      int64_t *offset) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_DATA, "kofrel_read_data_block");
    if (a->format->ops->read_data == nullptr) {
        kofrel_set_error(a, KOFREL_ERRNO_PROGRAMMER,
                         "Internal error: No format_read_data_block function registered");
        return KOFREL_FATAL;
    }
    return a->format->ops->read_data(a, block, size, offset);
}

/* Copies data into the caller's buffer, with the holes between sparse
 * blocks filled with zero bytes. */
extern "C" ssize_t kofrel_read_data(kofrel_handle *h, void *buffer, size_t size) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_data");
    char *dest = static_cast<char *>(buffer);
    // The count is returned as ssize_t, so a larger request is cut to what that type can hold.
    size = std::min<size_t>(size, SSIZE_MAX);
    size_t copied = 0;
    while (copied < size) {
        // A block may outlast the caller's buffer, so what is left of it is kept on the handle
        // between calls. A new one is fetched only when the old one is used up. Reaching the end
        // of the data gives a short count, or 0 when nothing was copied.
        if (a->read_data_remaining == 0) {
            const void *block = nullptr;
            size_t block_size = 0;
            int64_t block_offset = 0;
            const int r = kofrel_read_data_block(a, &block, &block_size, &block_offset);
            if (r == KOFREL_EOF)
                break;
            if (r < KOFREL_OK)
                return r;
            a->read_data_block = static_cast<const char *>(block);
            a->read_data_remaining = block_size;
            a->read_data_offset = block_offset;
        }
        /* Blocks must come in order: a hole cannot be taken back. */
        if (a->read_data_offset < a->read_data_output_offset) {
            kofrel_set_error(a, KOFREL_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
            return KOFREL_FATAL;
        }
        const size_t room = size - copied;
        // The check above keeps this difference from being negative. For a 100-byte block at
        // offset 512, read with a 200-byte buffer, the first two calls return 200 zeros each; the
        // third gives 112 zeros and 88 bytes of data, and the fourth starts with the remaining 12.
        const uint64_t hole =
            static_cast<uint64_t>(a->read_data_offset - a->read_data_output_offset);
        // Compared at 64 bits before it is narrowed, as a hole may be larger than size_t can
        // express on a 32-bit system.
        const size_t zeros = hole > room ? room : static_cast<size_t>(hole);
        std::memset(dest + copied, 0, zeros);
        copied += zeros;
        a->read_data_output_offset += static_cast<int64_t>(zeros);
        if (copied == size)
            break;
        const size_t take = std::min(size - copied, a->read_data_remaining);
        // A block may be empty with a null pointer, and memcpy must not get a null pointer even
        // for 0 bytes.
        if (take > 0)
            std::memcpy(dest + copied, a->read_data_block, take);
        copied += take;
        a->read_data_block += take;
        a->read_data_remaining -= take;
        a->read_data_offset += static_cast<int64_t>(take);
        a->read_data_output_offset += static_cast<int64_t>(take);
    }
    return static_cast<ssize_t>(copied);
}

extern "C" int kofrel_read_data_skip(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_DATA, "kofrel_read_data_skip");
    int r;
    if (a->format->ops->read_data_skip != nullptr) {
        r = a->format->ops->read_data_skip(a);
    } else {
        const void *block;
        size_t size;
        int64_t offset;
        // A format without a skip function of its own has its data read block by block and
        // dropped. The loop ends on any status but OK, and the EOF of a normal end is turned into
        // OK below.
        do {
            r = kofrel_read_data_block(a, &block, &size, &offset);
        } while (r == KOFREL_OK);
    }
    if (r == KOFREL_EOF)
        r = KOFREL_OK;
    a->read_data_remaining = 0;
    // Set even when the skip failed. read_next_header2 changes it to the fatal state when the
    // result is fatal; a caller that skips directly has just the returned status to go by.
    a->state = KOFREL_STATE_HEADER;
    return r;
}

extern "C" int kofrel_read_data_into_buffer(kofrel_handle *h, void *buffer, ssize_t size) {
    kofrel_read_data(h, buffer, size < 0 ? 0 : static_cast<size_t>(size));
    return KOFREL_OK;
}

/* ---- Closing ----------------------------------------------------------- */

static int read_close(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_close");
    kofrel_clear_error(a);
    a->state = KOFREL_STATE_CLOSED;
    int status = KOFREL_OK;
    // Runs before the filters are released, so the stream still exists while it works.
    if (a->cleanup_extract != nullptr) {
        auto cleanup = a->cleanup_extract;
        a->cleanup_extract = nullptr; /* a second close finds nothing to do */
        status = kofrel::worst_status(status, cleanup(a));
    }
    status = kofrel::worst_status(status, release_filters(a));
    /* The bidders go with the stages: a second close finds none. */
    for (auto &slot : a->bidders)
        if (slot.ops->free != nullptr)
            status = kofrel::worst_status(status, slot.ops->free(&slot));
    a->bidders.clear();
    return status;
}

static int read_finish(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_finish");
    int status = KOFREL_OK;
    if (a->state != KOFREL_STATE_CLOSED)
        status = read_close(a);
    // The filter chain is gone by now, so a format's cleanup can release its state but has no
    // stream to read from. The slot is made current first, and its data is released only after the
    // cleanup has used it.
    for (auto &slot : a->formats) {
        a->format = &slot;
        if (slot.ops->cleanup != nullptr)
            slot.ops->cleanup(a);
        slot.data.reset();
    }
    a->format = nullptr;
    a->magic = 0;
    // Deleted through the reader's own type, because the destructor of the common record is not
    // virtual.
    std::unique_ptr<kofrel_read> owned(a);
    return status;
}

/* ---- Read-ahead, consume and skip -------------------------------------- */

static void clear_client_block(kofrel_read_filter *f) {
    f->client_buff = f->client_next = nullptr;
    f->client_total = f->client_avail = 0;
}

static const void *report(ssize_t *avail, ssize_t value, const void *result) {
    if (avail != nullptr)
        *avail = value;
    return result;
}

static const void *copy_buffer_failed(kofrel_read_filter *f, ssize_t *avail) {
    kofrel_set_error(f->archive, ENOMEM, "Unable to allocate copy buffer");
    f->fatal = true;
    return report(avail, KOFREL_FATAL, nullptr);
}

/* Grows the copy buffer to hold `min` bytes, keeping what it holds. */
static bool grow_copy_buffer(kofrel_read_filter *f, size_t min) {
    // Doubles from the present size: a 4096-byte buffer asked for 10000 grows to 8192 and then
    // 16384. A first buffer gets exactly `min`. When doubling wraps around, the growth fails.
    size_t s = f->buffer ? f->buffer_size : min;
    while (s < min) {
        const size_t doubled = s * 2;
        if (doubled <= s)
            return false;
        s = doubled;
    }
    std::unique_ptr<char[]> grown;
    try {
        grown = std::make_unique_for_overwrite<char[]>(s);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // The held bytes are copied before the old buffer is replaced, as `next` still points into it.
    // They end up at the start of the new one.
    if (f->avail > 0)
        std::memmove(grown.get(), f->next, f->avail);
    f->buffer = std::move(grown);
    f->buffer_size = s;
    f->next = f->buffer.get();
    return true;
}

// Takes the error off the handle and keeps it, to be put back later by report. If memory for the
// text runs out, the failure is still held, but without a message. The fatal status it returns can
// be passed straight on.
int kofrel_held_failure::hold(kofrel_read *a) {
    held = true;
    error_number = a->error_number;
    try {
        message.assign(a->error_text != nullptr ? a->error_text : "");
    } catch (const std::bad_alloc &) {
        message.clear();
    }
    kofrel_clear_error(a);
    return KOFREL_FATAL;
}

int kofrel_held_failure::report(kofrel_read *a) const {
    // Without a kept text, whatever error stands on the handle is left alone. The "%s" keeps
    // percent signs in the message from being read as conversions.
    if (!message.empty())
        kofrel_set_error(a, error_number, "%s", message.c_str());
    return KOFREL_FATAL;
}

/* The stage's read failed: the reason is kept for later requests. */
static void remember_failure(kofrel_read_filter *f) {
    f->fatal = true;
    const kofrel_handle *a = f->archive;
    if (a->error_text == nullptr)
        return;
    f->failure_errno = a->error_number;
    try {
        // The text is copied because the handle's error is cleared by later calls, such as the
        // next header request.
        f->failure_message = a->error_text;
    } catch (const std::bad_alloc &) {
        f->failure_message.clear();
    }
}

/* A request after the failure: told again why, unless a newer message
 * stands. */
static const void *failed_again(kofrel_read_filter *f, ssize_t *avail) {
    if (f->archive->error_text == nullptr && !f->failure_message.empty())
        kofrel_set_error(f->archive, f->failure_errno, "%s", f->failure_message.c_str());
    return report(avail, KOFREL_FATAL, nullptr);
}

// Returns a pointer to at least `min` contiguous bytes without consuming them, with the full
// number available there in *avail. Null means an error when *avail is negative. Otherwise the
// stream ended too early: the request that meets the end is told how many bytes remain, and later
// ones that cannot be met are told 0. The pointer holds good only until the next request on the
// stage.
const void *kofrel::read_filter_ahead(kofrel_read_filter *f, size_t min, ssize_t *avail) {
    if (f->fatal)
        return failed_again(f, avail);
    for (;;) {
        /* Enough in the copy buffer already. */
        if (f->avail >= min && f->avail > 0)
            return report(avail, static_cast<ssize_t>(f->avail), f->next);

        /* The buffered bytes are the ones just before client_next in the
         * current block: step back and hand out the block itself. */
        if (f->client_total >= f->client_avail + f->avail && f->client_avail + f->avail >= min &&
            f->client_next != nullptr) {
            // Say 10 bytes of an old block and 40 of a new 1000-byte block were gathered, and 30
            // have been consumed. The 20 left all come from the new block: 960 unread plus 20 is
            // 980, within 1000, so stepping back 20 gives 980 bytes in place. With all 50 still
            // held the sum would be 1010, and the buffer would have to stay in use.
            f->client_next -= f->avail;
            f->client_avail += f->avail;
            f->avail = 0;
            f->next = f->buffer.get();
            return report(avail, static_cast<ssize_t>(f->client_avail), f->client_next);
        }

        /* Make room at the end of the copy buffer. */
        if (f->buffer && f->next != f->buffer.get() &&
            static_cast<size_t>(f->next - f->buffer.get()) + min > f->buffer_size) {
            if (f->avail > 0)
                std::memmove(f->buffer.get(), f->next, f->avail);
            f->next = f->buffer.get();
        }

        if (f->client_avail == 0) {
            if (f->end_of_file)
                return report(avail, 0, nullptr);
            const void *block = nullptr;
            // The stage below may reuse its block now, which loses nothing: the bytes still wanted
            // from it were copied to the buffer, since client_avail is 0.
            const ssize_t n = f->read(f, &block);
            if (n < 0) {
                clear_client_block(f);
                remember_failure(f);
                return report(avail, KOFREL_FATAL, nullptr);
            }
            if (n == 0) {
                clear_client_block(f);
                f->end_of_file = true;
                return report(avail, static_cast<ssize_t>(f->avail), nullptr);
            }
            f->position += n;
            f->client_buff = f->client_next = static_cast<const char *>(block);
            f->client_total = f->client_avail = static_cast<size_t>(n);
            continue;
        }

        /* Client bytes remain, but not enough in one piece: gather them. */
        if (min > f->buffer_size && !grow_copy_buffer(f, min))
            return copy_buffer_failed(f, avail);
        if (f->avail == 0)
            f->next = f->buffer.get();
        // The steps above leave room for `min` bytes counted from `next`, so `take` is at least 1
        // and the loop moves forward. No more than the request needs is copied, which lets later
        // requests go back to using the block directly.
        const size_t used = static_cast<size_t>(f->next - f->buffer.get()) + f->avail;
        const size_t take = std::min({f->buffer_size - used, min - f->avail, f->client_avail});
        std::memcpy(f->buffer.get() + used, f->client_next, take);
        f->client_next += take;
        f->client_avail -= take;
        f->avail += take;
    }
}

const void *kofrel::read_ahead(kofrel_read *a, size_t min, ssize_t *avail) {
    return kofrel::read_filter_ahead(a->filter.get(), min, avail);
}

/* Consumption is taken from the copy buffer while it holds bytes. */
int64_t kofrel::read_filter_consume(kofrel_read_filter *f, int64_t n) {
    // The caller must not pass more than read_filter_ahead reported: the result is `n` even if the
    // stage held fewer bytes. The buffer goes first because its bytes come before client_next in
    // the stream.
    size_t left = static_cast<size_t>(n);
    const size_t from_buffer = std::min(left, f->avail);
    f->next += from_buffer;
    f->avail -= from_buffer;
    left -= from_buffer;
    const size_t from_client = std::min(left, f->client_avail);
    f->client_next += from_client;
    f->client_avail -= from_client;
    return n;
}

// For use by formats on the top stage; unlike the call on a stage, it also moves the position in
// the decoded stream.
int64_t kofrel::read_consume(kofrel_read *a, int64_t n) {
    const int64_t r = kofrel::read_filter_consume(a->filter.get(), n);
    a->uncompressed_position += r;
    return r;
}

// Uses up held bytes first, then the stage's skip function, then reads and discards. To skip 5000
// with 100 bytes in the buffer and 400 in the block, 4500 are asked of the skip function; if it
// manages 4096, the last 404 are read. A short total means that the stream ended, a negative
// result that the stage failed.
int64_t kofrel::read_filter_skip(kofrel_read_filter *f, int64_t n) {
    if (f->fatal) {
        failed_again(f, nullptr);
        return -1;
    }
    if (n <= 0)
        return 0;
    uint64_t rest = static_cast<uint64_t>(n);
    int64_t total = 0;

    const size_t from_buffer = static_cast<size_t>(std::min<uint64_t>(rest, f->avail));
    f->next += from_buffer;
    f->avail -= from_buffer;
    rest -= from_buffer;
    const size_t from_client = static_cast<size_t>(std::min<uint64_t>(rest, f->client_avail));
    f->client_next += from_client;
    f->client_avail -= from_client;
    rest -= from_client;
    total = static_cast<int64_t>(from_buffer + from_client);
    if (rest == 0)
        return total;

    if (f->skip != nullptr) {
        const int64_t skipped = f->skip(f, static_cast<int64_t>(rest));
        if (skipped < 0) {
            clear_client_block(f);
            remember_failure(f);
            return skipped;
        }
        /* Never trust a skipper to stay within the request. */
        const uint64_t done = std::min(rest, static_cast<uint64_t>(skipped));
        total += static_cast<int64_t>(done);
        rest -= done;
        f->client_next = f->client_buff;
        f->client_total = f->client_avail = 0;
    }

    while (rest > 0) {
        ssize_t avail = 0;
        kofrel::read_filter_ahead(f, 1, &avail);
        if (avail < 0)
            return avail;
        if (avail == 0)
            return total;
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(rest, static_cast<uint64_t>(avail)));
        kofrel::read_filter_consume(f, static_cast<int64_t>(take));
        total += static_cast<int64_t>(take);
        rest -= take;
    }
    return total;
}

// Returns a short count at the end of the stream without setting an error, for callers that can
// accept it. The position moves by what was really skipped.
int64_t kofrel::read_skip_lenient(kofrel_read *a, int64_t n) {
    const int64_t skipped = kofrel::read_filter_skip(a->filter.get(), n);
    if (skipped > 0)
        a->uncompressed_position += skipped;
    return skipped;
}

// The strict form: the result is either the full `n` or fatal with a message on the handle.
int64_t kofrel::read_skip(kofrel_read *a, int64_t n) {
    const int64_t skipped = kofrel::read_skip_lenient(a, n);
    if (skipped == n)
        return n;
    /* A stage that failed has said why; only a short skip is truncation. */
    if (skipped < 0 && a->error_text != nullptr)
        return KOFREL_FATAL;
    kofrel_set_error(a, KOFREL_ERRNO_MISC,
                     "Truncated input file (needed %jd bytes, only %jd available)",
                     static_cast<intmax_t>(n), static_cast<intmax_t>(skipped < 0 ? 0 : skipped));
    return KOFREL_FATAL;
}

/* ---- Skip file --------------------------------------------------------- */

extern "C" void kofrel_read_extract_set_skip_file(kofrel_handle *h, dev_t dev, ino_t ino) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_ANY, "kofrel_read_extract_set_skip_file");
    // The flag tells a set pair from an unset one, as the device and inode numbers alone cannot.
    a->skip_file_set = true;
    a->skip_file_dev = dev;
    a->skip_file_ino = ino;
}
