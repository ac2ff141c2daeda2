// The read handle: filter bidding and stacking, format choice, the header and
// data loop, read-ahead/consume/skip, options, close and finish.
//
// The client hands out each block in its own allocation and frees it at the
// next read, so a stale pointer into an old block shows up under ASan.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kofrel_read_private.h"

namespace {

using namespace std::string_literals;

/* ---- Memory client ------------------------------------------------------ */

enum class skipper_kind { none, seek, pipe, fail };

struct memory_client {
    std::string data;
    size_t block_size = 4;
    skipper_kind skipping = skipper_kind::none;
    int fail_read_number = 0; /* the n-th read (from 1) fails; 0 = never */
    int open_status = KOFREL_OK;
    int close_status = KOFREL_OK;

    size_t offset = 0;
    std::unique_ptr<char[]> block; /* only the current block is alive */
    int reads = 0;
    int closes = 0;
    std::vector<int64_t> skip_requests;
};

int memory_open(kofrel_handle *, void *d) { return static_cast<memory_client *>(d)->open_status; }

ssize_t memory_read(kofrel_handle *, void *d, const void **out) {
    auto *c = static_cast<memory_client *>(d);
    ++c->reads;
    if (c->reads == c->fail_read_number)
        return -1;
    const size_t n = std::min(c->block_size, c->data.size() - c->offset);
    c->block = std::make_unique<char[]>(std::max<size_t>(n, 1));
    std::memcpy(c->block.get(), c->data.data() + c->offset, n);
    c->offset += n;
    *out = c->block.get();
    return static_cast<ssize_t>(n);
}

int64_t memory_skip(kofrel_handle *, void *d, int64_t request) {
    auto *c = static_cast<memory_client *>(d);
    c->skip_requests.push_back(request);
    switch (c->skipping) {
    case skipper_kind::pipe: return 0;
    case skipper_kind::fail: return -1;
    default: break;
    }
    const int64_t n = std::min<int64_t>(request, static_cast<int64_t>(c->data.size() - c->offset));
    c->offset += static_cast<size_t>(n);
    return n;
}

int memory_close(kofrel_handle *, void *d) {
    auto *c = static_cast<memory_client *>(d);
    ++c->closes;
    return c->close_status;
}

int open_memory(kofrel_read *a, memory_client *c) {
    return kofrel_read_open2(a, c, memory_open, memory_read,
                             c->skipping == skipper_kind::none ? nullptr : memory_skip,
                             memory_close);
}

/* ---- Fake filter: strips one marker byte, then passes blocks through ---- */

struct fake_bidder : kofrel_state {
    char marker = 'F';
    int bid_value = 1;
    const char *name = "strip";
    int code = 0;
    int init_failures = 0; /* the first n inits fail with KOFREL_WARN */
    bool stage_read_fails = false;
    int free_status = KOFREL_OK;
    int *frees = nullptr; /* outlives the bidder data, which close destroys */
    std::vector<std::pair<std::string, std::string>> options;
};

struct strip_state : kofrel_state {
    bool marker_gone = false;
};

fake_bidder *bidder_of(kofrel_read_filter_bidder *self) {
    return static_cast<fake_bidder *>(self->data.get());
}

int marker_bid(kofrel_read_filter_bidder *self, kofrel_read_filter *below) {
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(kofrel::read_filter_ahead(below, 1, &avail));
    return p != nullptr && *p == bidder_of(self)->marker ? bidder_of(self)->bid_value : 0;
}

ssize_t strip_read(kofrel_read_filter *self, const void **block) {
    auto *st = kofrel::filter_state<strip_state>(self);
    ssize_t avail = 0;
    if (!st->marker_gone) {
        if (kofrel::read_filter_ahead(self->below(), 1, &avail) == nullptr)
            return avail;
        kofrel::read_filter_consume(self->below(), 1);
        st->marker_gone = true;
    }
    const void *p = kofrel::read_filter_ahead(self->below(), 1, &avail);
    if (p == nullptr)
        return avail < 0 ? avail : 0;
    kofrel::read_filter_consume(self->below(), avail);
    *block = p;
    return avail;
}

ssize_t failing_read(kofrel_read_filter *, const void **) { return -1; }

int marker_init(kofrel_read_filter *stage) {
    fake_bidder *b = bidder_of(stage->bidder);
    if (b->init_failures > 0) {
        --b->init_failures;
        return KOFREL_WARN;
    }
    stage->read = b->stage_read_fails ? failing_read : strip_read;
    stage->state = std::make_unique<strip_state>();
    stage->name = b->name;
    stage->code = b->code;
    return KOFREL_OK;
}

int record_bidder_option(kofrel_read_filter_bidder *self, const char *key, const char *value) {
    bidder_of(self)->options.emplace_back(key, value ? value : "(null)");
    return KOFREL_OK;
}

int count_free(kofrel_read_filter_bidder *self) {
    ++*bidder_of(self)->frees;
    return bidder_of(self)->free_status;
}

/* ---- Fake format ---------------------------------------------------------
 * Stream mode: "E" name size(1 byte) then size bytes of data; "Z" ends.
 * Script mode: one entry whose data blocks are given, then the end. */

struct data_block {
    int64_t offset;
    std::string bytes;
};

struct fake_format : kofrel_state {
    int bid_value = 1;
    int bids = 0;
    std::optional<int> header_status; /* returned instead of the real status */
    std::optional<int> skip_status;   /* returned after the skip */
    int skip_calls = 0;
    int *cleanups = nullptr;

    bool scripted = false;
    std::vector<data_block> script;
    int after_script = KOFREL_EOF;
    size_t next_block = 0;
    bool script_header_given = false;

    int64_t size = 0, remaining = 0;
    std::vector<std::pair<std::string, std::string>> options;
    int options_status = KOFREL_OK;
};

fake_format *format_of(kofrel_read *a) { return kofrel::format_state<fake_format>(a); }

int fake_bid(kofrel_read *a) {
    ++format_of(a)->bids;
    return format_of(a)->bid_value;
}

int fake_read_header(kofrel_read *a, kofrel_entry *entry) {
    fake_format *f = format_of(a);
    int status = KOFREL_OK;
    if (f->scripted) {
        status = f->script_header_given ? KOFREL_EOF : KOFREL_OK;
        f->script_header_given = true;
        f->next_block = 0;
    } else {
        ssize_t avail = 0;
        const auto *p = static_cast<const unsigned char *>(kofrel::read_ahead(a, 1, &avail));
        if (p == nullptr)
            return KOFREL_FATAL;
        if (p[0] == 'Z') {
            kofrel::read_consume(a, 1);
            status = KOFREL_EOF;
        } else {
            p = static_cast<const unsigned char *>(kofrel::read_ahead(a, 3, &avail));
            if (p == nullptr)
                return KOFREL_FATAL;
            const char name[2] = {static_cast<char>(p[1]), '\0'};
            kofrel_entry_copy_pathname(entry, name);
            f->size = f->remaining = p[2];
            kofrel::read_consume(a, 3);
        }
    }
    return f->header_status.value_or(status);
}

int fake_read_data(kofrel_read *a, const void **block, size_t *size, int64_t *offset) {
    fake_format *f = format_of(a);
    if (f->scripted) {
        if (f->next_block == f->script.size())
            return f->after_script;
        const data_block &b = f->script[f->next_block++];
        *block = b.bytes.data();
        *size = b.bytes.size();
        *offset = b.offset;
        return KOFREL_OK;
    }
    if (f->remaining == 0)
        return KOFREL_EOF;
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, 1, &avail);
    if (p == nullptr)
        return KOFREL_FATAL;
    const int64_t n = std::min<int64_t>(avail, f->remaining);
    *block = p;
    *size = static_cast<size_t>(n);
    *offset = f->size - f->remaining;
    kofrel::read_consume(a, n);
    f->remaining -= n;
    return KOFREL_OK;
}

int fake_read_data_skip(kofrel_read *a) {
    fake_format *f = format_of(a);
    ++f->skip_calls;
    const int64_t r = kofrel::read_skip(a, f->remaining);
    f->remaining = 0;
    if (r < 0)
        return KOFREL_FATAL;
    return f->skip_status.value_or(KOFREL_OK);
}

int fake_options(kofrel_read *a, const char *key, const char *value) {
    fake_format *f = format_of(a);
    f->options.emplace_back(key, value ? value : "(null)");
    return f->options_status;
}

int fake_cleanup(kofrel_read *a) {
    if (format_of(a)->cleanups != nullptr)
        ++*format_of(a)->cleanups;
    return KOFREL_OK;
}

constexpr const char *fake_names[] = {"fmta", "fmtb", "fmtc"};

struct format_options {
    int slot = 0;
    bool with_skip = true;
    bool with_read_data = true;
};

kofrel::read_format_ops make_fake_ops(const char *name, bool with_skip, bool with_read_data) {
    return {.name = name,
            .bid = fake_bid,
            .read_header = fake_read_header,
            .read_data = with_read_data ? fake_read_data : nullptr,
            .options = fake_options,
            .read_data_skip = with_skip ? fake_read_data_skip : nullptr,
            .cleanup = fake_cleanup};
}

/* One record for each slot and variant: a handle takes a record once. */
const kofrel::read_format_ops &fake_ops(format_options o) {
    static const auto table = [] {
        std::array<std::array<kofrel::read_format_ops, 4>, std::size(fake_names)> t;
        for (size_t slot = 0; slot < t.size(); ++slot)
            for (int variant = 0; variant < 4; ++variant)
                t[slot][variant] = make_fake_ops(fake_names[slot], variant & 1, variant & 2);
        return t;
    }();
    return table[o.slot][(o.with_skip ? 1 : 0) | (o.with_read_data ? 2 : 0)];
}

fake_format *add_format(kofrel_read *a, format_options o = {}) {
    auto state = std::make_unique<fake_format>();
    fake_format *f = state.get();
    EXPECT_EQ(kofrel::read_register_format(a, fake_ops(o), std::move(state)), KOFREL_OK);
    return f;
}

/* The fake filter's records, one for each bidder a test registers. */
kofrel::read_filter_ops make_fake_filter_ops() {
    return {.name = "strip",
            .bid = marker_bid,
            .init = marker_init,
            .options = record_bidder_option,
            .free = count_free};
}
const kofrel::read_filter_ops fake_filter_ops[] = {make_fake_filter_ops(), make_fake_filter_ops(),
                                                   make_fake_filter_ops()};

/* ---- Fixture ------------------------------------------------------------ */

class ReadTest : public testing::Test {
  protected:
    ReadTest() : a(static_cast<kofrel_read *>(kofrel_read_new())) {}
    ~ReadTest() override {
        if (a != nullptr)
            kofrel_read_finish(a);
    }

    fake_bidder *add_bidder(char marker, int bid, const char *name = "strip", int code = 0) {
        auto b = std::make_unique<fake_bidder>();
        fake_bidder *raw = b.get();
        b->marker = marker;
        b->bid_value = bid;
        b->name = name;
        b->code = code;
        b->frees = &bidder_frees;
        EXPECT_EQ(kofrel::read_register_filter(a, fake_filter_ops[a->bidders.size()], std::move(b)),
                  KOFREL_OK);
        return raw;
    }

    int open(std::string data, size_t block = 4, skipper_kind s = skipper_kind::none) {
        client.data = std::move(data);
        client.offset = 0;
        client.block_size = block;
        client.skipping = s;
        return open_memory(a, &client);
    }

    std::string ahead_text(size_t min) {
        ssize_t avail = 0;
        const void *p = kofrel::read_ahead(a, min, &avail);
        return p == nullptr ? "" : std::string(static_cast<const char *>(p), avail);
    }

    int chain_length() const {
        int n = 0;
        for (const kofrel_read_filter *f = a->filter.get(); f != nullptr; f = f->below())
            ++n;
        return n;
    }

    kofrel_read *a;
    memory_client client;
    int bidder_frees = 0;
};

/* ---- Registration --------------------------------------------------------- */

struct counted_state : kofrel_state {
    int *destroyed;
    explicit counted_state(int *d) : destroyed(d) {}
    ~counted_state() override { ++*destroyed; }
};

TEST_F(ReadTest, SecondRegistrationIsANoOpThatReleasesTheNewData) {
    fake_format *first = add_format(a);
    int destroyed = 0;
    EXPECT_EQ(
        kofrel::read_register_format(a, fake_ops({}), std::make_unique<counted_state>(&destroyed)),
        KOFREL_OK);
    EXPECT_EQ(destroyed, 1);
    ASSERT_EQ(a->formats.size(), 1u);
    EXPECT_EQ(a->formats[0].data.get(), first);

    add_bidder('F', 1);
    EXPECT_EQ(kofrel::read_register_filter(a, fake_filter_ops[0],
                                           std::make_unique<counted_state>(&destroyed)),
              KOFREL_OK);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(a->bidders.size(), 1u);
}

/* Registration once had room for 9 formats and 8 filters and ended the
 * process past them. */
TEST_F(ReadTest, RegistrationHasRoomForAnyNumber) {
    constexpr int many = 40;
    std::vector<kofrel::read_format_ops> formats(many, fake_ops({}));
    std::vector<kofrel::read_filter_ops> filters(many, make_fake_filter_ops());
    std::vector<fake_format *> states;
    for (int i = 0; i < many; ++i) {
        auto state = std::make_unique<fake_format>();
        state->bid_value = i == many - 1 ? 2 : 1;
        states.push_back(state.get());
        ASSERT_EQ(kofrel::read_register_format(a, formats[i], std::move(state)), KOFREL_OK);
        auto b = std::make_unique<fake_bidder>();
        b->marker = static_cast<char>('a' + i % 26);
        b->frees = &bidder_frees;
        ASSERT_EQ(kofrel::read_register_filter(a, filters[i], std::move(b)), KOFREL_OK);
    }
    ASSERT_EQ(a->formats.size(), static_cast<size_t>(many));
    ASSERT_EQ(a->bidders.size(), static_cast<size_t>(many));
    for (int i = 0; i < many; ++i) {
        EXPECT_EQ(a->formats[i].ops, &formats[i]);
        EXPECT_EQ(a->bidders[i].ops, &filters[i]);
    }
    ASSERT_EQ(open("EaxZ"), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_EQ(a->format, &a->formats[many - 1]);
    for (fake_format *f : states)
        EXPECT_EQ(f->bids, 1);
    kofrel_read_finish(a);
    a = nullptr;
    EXPECT_EQ(bidder_frees, many);
}

using ReadDeathTest = ReadTest;

TEST_F(ReadDeathTest, OpeningWithoutAReaderEndsTheProcess) {
    EXPECT_EXIT(kofrel_read_open2(a, &client, nullptr, nullptr, nullptr, nullptr),
                testing::ExitedWithCode(1),
                "Fatal Internal Error in kofrel: No reader function provided to kofrel_read_open");
}

struct bidding_case {
    std::vector<int> bids;
    const char *winner; /* compression name reported */
};

class FilterBidding : public ReadTest, public testing::WithParamInterface<bidding_case> {};

TEST_P(FilterBidding, LowestSlotWithTheHighestPositiveBidWins) {
    static const char *const names[] = {"b0", "b1", "b2"};
    const auto &bids = GetParam().bids;
    for (size_t i = 0; i < bids.size(); ++i)
        add_bidder('F', bids[i], names[i], static_cast<int>(i) + 1);
    ASSERT_EQ(open("Fx"), KOFREL_OK);
    EXPECT_STREQ(kofrel_compression_name(a), GetParam().winner);
    EXPECT_EQ(a->state, KOFREL_STATE_HEADER);
}

INSTANTIATE_TEST_SUITE_P(Ties, FilterBidding,
                         testing::Values(bidding_case{{5, 5}, "b0"}, bidding_case{{0, 5, 5}, "b1"},
                                         bidding_case{{3, 7, 7}, "b1"},
                                         bidding_case{{3, 7, 8}, "b2"},
                                         bidding_case{{0}, "none"}, bidding_case{{0, 0}, "none"},
                                         bidding_case{{-5, 2}, "b1"}));

TEST_F(ReadTest, FiltersStackAndTheTopStageIsReported) {
    add_bidder('U', 16, "uu", KOFREL_COMPRESSION_UU);
    add_bidder('G', 77, "gzip", KOFREL_COMPRESSION_GZIP);
    ASSERT_EQ(open("UGpayload", 3), KOFREL_OK);
    EXPECT_STREQ(kofrel_compression_name(a), "gzip");
    EXPECT_EQ(kofrel_compression(a), KOFREL_COMPRESSION_GZIP);
    ASSERT_EQ(chain_length(), 3);
    EXPECT_STREQ(a->filter->below()->name, "uu");
    EXPECT_EQ(a->filter->below()->below()->bidder, nullptr);
    EXPECT_EQ(ahead_text(7), "payload");
}

TEST_F(ReadTest, FilterDepthIsCapped) {
    add_bidder('F', 1);
    ASSERT_EQ(open(std::string(KOFREL_READ_MAX_FILTER_DEPTH, 'F') + "x"), KOFREL_OK);
    EXPECT_EQ(chain_length(), KOFREL_READ_MAX_FILTER_DEPTH + 1);
    EXPECT_EQ(ahead_text(1), "x");
    kofrel_read_finish(a);

    a = static_cast<kofrel_read *>(kofrel_read_new());
    add_bidder('F', 1);
    EXPECT_EQ(open(std::string(KOFREL_READ_MAX_FILTER_DEPTH + 1, 'F') + "x"), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a), "Too many nested compression filters (more than 32)");
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);
}

TEST_F(ReadTest, FailedInitLeavesTheHandleNewAndAReopenClosesTheOldClient) {
    fake_bidder *b = add_bidder('F', 1);
    b->init_failures = 1;
    EXPECT_EQ(open("Fx"), KOFREL_WARN);
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);
    EXPECT_EQ(client.closes, 0) << "the bottom stage stays until close or a new open";

    memory_client second;
    second.data = "Fy";
    ASSERT_EQ(open_memory(a, &second), KOFREL_OK);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(ahead_text(1), "y");
    kofrel_read_finish(a);
    a = nullptr;
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(second.closes, 1);
}

TEST_F(ReadTest, FailingNewStageReleasesTheChainOnce) {
    add_bidder('F', 1)->stage_read_fails = true;
    EXPECT_EQ(open("Fx"), KOFREL_FATAL);
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);
    EXPECT_EQ(a->filter, nullptr);
    EXPECT_EQ(client.closes, 1);
    kofrel_read_finish(a);
    a = nullptr;
    EXPECT_EQ(client.closes, 1);
}

TEST_F(ReadTest, FailingOpenerClosesTheClientAndAllowsAnotherOpen) {
    client.open_status = KOFREL_FATAL;
    EXPECT_EQ(open("x"), KOFREL_FATAL);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(a->state, KOFREL_STATE_NEW);
    EXPECT_EQ(client.reads, 0);

    client.open_status = KOFREL_OK;
    EXPECT_EQ(open("x"), KOFREL_OK);
    EXPECT_EQ(a->state, KOFREL_STATE_HEADER);
}

/* ---- Format choice -------------------------------------------------------- */

struct format_case {
    std::vector<int> bids;
    int winner; /* slot, or -1 for "Unrecognized archive format" */
};

class FormatBidding : public ReadTest, public testing::WithParamInterface<format_case> {};

TEST_P(FormatBidding, FirstSlotWithTheHighestBidWins) {
    const auto &bids = GetParam().bids;
    std::vector<fake_format *> formats;
    for (size_t i = 0; i < bids.size(); ++i) {
        formats.push_back(add_format(a, {.slot = static_cast<int>(i)}));
        formats.back()->bid_value = bids[i];
    }
    ASSERT_EQ(open("EaxZ"), KOFREL_OK);
    kofrel_entry *e = nullptr;
    const int r = kofrel_read_next_header(a, &e);
    EXPECT_EQ(e, a->entry.get()) << "the entry is handed out whatever the status";
    if (GetParam().winner < 0) {
        EXPECT_EQ(r, KOFREL_FATAL);
        EXPECT_EQ(kofrel_errno(a), KOFREL_ERRNO_FILE_FORMAT);
        EXPECT_STREQ(kofrel_error_string(a), "Unrecognized archive format");
        EXPECT_EQ(a->state, KOFREL_STATE_FATAL);
    } else {
        EXPECT_EQ(r, KOFREL_OK);
        EXPECT_EQ(a->format, &a->formats[GetParam().winner]);
    }
    for (fake_format *f : formats)
        EXPECT_EQ(f->bids, 1);
}

INSTANTIATE_TEST_SUITE_P(Ties, FormatBidding,
                         testing::Values(format_case{{1, 1}, 0}, format_case{{1, 2}, 1},
                                         format_case{{2, 1, 2}, 0}, format_case{{-1, 3}, 1},
                                         format_case{{0}, -1}, format_case{{0, -1, 0}, -1}));

TEST_F(ReadDeathTest, UnrecognizedFormatLeavesAFatalHandle) {
    add_format(a)->bid_value = 0;
    ASSERT_EQ(open("EaxZ"), KOFREL_OK);
    kofrel_entry *e = nullptr;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_FATAL);
    EXPECT_DEATH(kofrel_read_next_header(a, &e),
                 "INTERNAL ERROR: Function 'kofrel_read_next_header' invoked with archive "
                 "structure in state 'fatal'");
}

TEST_F(ReadTest, FatalBidStopsFormatChoice) {
    fake_format *first = add_format(a, {.slot = 0});
    fake_format *second = add_format(a, {.slot = 1});
    fake_format *third = add_format(a, {.slot = 2});
    first->bid_value = 5;
    second->bid_value = KOFREL_FATAL;
    third->bid_value = 9;
    ASSERT_EQ(open("EaxZ"), KOFREL_OK);
    kofrel_entry *e;
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_FATAL);
    EXPECT_EQ(third->bids, 0);
    EXPECT_EQ(a->state, KOFREL_STATE_FATAL);
}

TEST_F(ReadDeathTest, ReadingWithoutFormatsEndsTheProcess) {
    ASSERT_EQ(open("x"), KOFREL_OK);
    kofrel_entry *e;
    EXPECT_EXIT(kofrel_read_next_header(a, &e), testing::ExitedWithCode(1),
                "No formats were registered; you must invoke at least one "
                "kofrel_read_support_format_XXX function");
}

/* ---- Header loop ---------------------------------------------------------- */

const std::string three_entries = std::string("Ea\5hello") + "Eb\0"s + "Ec\3xyz" + "Z";

struct listing_case {
    bool format_skips;
    size_t block;
    skipper_kind skipping;
};

class Listing : public ReadTest, public testing::WithParamInterface<listing_case> {};

TEST_P(Listing, UnreadDataIsSkippedAndTheEndIsCounted) {
    const auto &p = GetParam();
    fake_format *f = add_format(a, {.with_skip = p.format_skips});
    ASSERT_EQ(open(three_entries, p.block, p.skipping), KOFREL_OK);
    const char *names[] = {"a", "b", "c"};
    const int64_t positions[] = {0, 8, 11};
    kofrel_entry *e = nullptr;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK) << i;
        EXPECT_STREQ(kofrel_entry_pathname(e), names[i]);
        EXPECT_EQ(kofrel_read_header_position(a), positions[i]);
        EXPECT_EQ(a->state, KOFREL_STATE_DATA);
    }
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_EOF);
    EXPECT_EQ(e, a->entry.get());
    EXPECT_EQ(kofrel_entry_pathname(e), nullptr) << "the entry is cleared for every header";
    EXPECT_EQ(kofrel_read_header_position(a), 17);
    EXPECT_EQ(kofrel_file_count(a), 4);
    EXPECT_EQ(a->state, KOFREL_STATE_EOF);
    EXPECT_EQ(kofrel_position_uncompressed(a), 18);
    EXPECT_EQ(f->skip_calls, p.format_skips ? 3 : 0);
}

INSTANTIATE_TEST_SUITE_P(Skips, Listing,
                         testing::Values(listing_case{true, 4, skipper_kind::none},
                                         listing_case{true, 1, skipper_kind::seek},
                                         listing_case{true, 5, skipper_kind::pipe},
                                         listing_case{false, 3, skipper_kind::none},
                                         listing_case{false, 100, skipper_kind::seek}));

TEST_F(ReadTest, DataReadThenNextHeader) {
    add_format(a);
    ASSERT_EQ(open(three_entries, 3), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    char buf[3];
    EXPECT_EQ(kofrel_read_data(a, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "hel");
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_pathname(e), "b");
    EXPECT_EQ(kofrel_read_data(a, buf, 3), 0);
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_EQ(kofrel_read_data_skip(a), KOFREL_OK);
    EXPECT_EQ(a->state, KOFREL_STATE_HEADER);
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_EOF);
}

struct header_status_case {
    int status;
    uint32_t state;
};

class HeaderStatus : public ReadTest, public testing::WithParamInterface<header_status_case> {};

TEST_P(HeaderStatus, MapsToTheNextState) {
    add_format(a)->header_status = GetParam().status;
    ASSERT_EQ(open(three_entries), KOFREL_OK);
    kofrel_entry *e;
    EXPECT_EQ(kofrel_read_next_header(a, &e), GetParam().status);
    EXPECT_EQ(a->state, GetParam().state);
    EXPECT_EQ(kofrel_file_count(a), 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, HeaderStatus,
    testing::Values(header_status_case{KOFREL_OK, KOFREL_STATE_DATA},
                    header_status_case{KOFREL_WARN, KOFREL_STATE_DATA},
                    header_status_case{KOFREL_RETRY, KOFREL_STATE_HEADER},
                    header_status_case{KOFREL_FAILED, KOFREL_STATE_HEADER},
                    header_status_case{KOFREL_FATAL, KOFREL_STATE_FATAL},
                    header_status_case{KOFREL_EOF, KOFREL_STATE_EOF}));

TEST_F(ReadTest, NonFatalSkipFailureIsReturnedAndTheLoopGoesOn) {
    add_format(a)->skip_status = KOFREL_WARN;
    ASSERT_EQ(open(three_entries), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_WARN);
    EXPECT_EQ(a->state, KOFREL_STATE_HEADER);
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_pathname(e), "b");
}

TEST_F(ReadDeathTest, TruncatedEntryMakesTheHandleFatal) {
    add_format(a);
    ASSERT_EQ(open(std::string("Ea\x32") + "0123456789", 4, skipper_kind::seek), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_FATAL);
    EXPECT_STREQ(kofrel_error_string(a),
                 "Truncated input file (needed 50 bytes, only 10 available)");
    EXPECT_EQ(a->state, KOFREL_STATE_FATAL);
    EXPECT_DEATH(kofrel_read_next_header(a, &e),
                 "INTERNAL ERROR: Function 'kofrel_read_next_header'");
}

TEST_F(ReadTest, FormatWithoutDataReaderIsAnInternalError) {
    add_format(a, {.with_skip = false, .with_read_data = false});
    ASSERT_EQ(open(three_entries), KOFREL_OK);
    kofrel_entry *e;
    ASSERT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
    const void *block;
    size_t size;
    int64_t offset;
    EXPECT_EQ(kofrel_read_data_block(a, &block, &size, &offset), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(a), KOFREL_ERRNO_PROGRAMMER);
    EXPECT_STREQ(kofrel_error_string(a),
                 "Internal error: No format_read_data_block function registered");
}

/* ---- kofrel_read_data over sparse blocks ---------------------------------- */

class SparseData : public ReadTest {
  protected:
    fake_format *open_script(std::vector<data_block> blocks) {
        fake_format *f = add_format(a);
        f->scripted = true;
        f->script = std::move(blocks);
        EXPECT_EQ(open(""), KOFREL_OK);
        kofrel_entry *e;
        EXPECT_EQ(kofrel_read_next_header(a, &e), KOFREL_OK);
        return f;
    }
};

TEST_F(SparseData, HolesBecomeZerosWhateverTheBufferSize) {
    const std::string expected = "0123456789" + std::string(90, '\0') + "ABCDE";
    for (size_t buffer_size : {1, 7, 10, 30, 104, 105, 200}) {
        SCOPED_TRACE(buffer_size);
        kofrel_read_finish(a);
        a = static_cast<kofrel_read *>(kofrel_read_new());
        open_script({{0, "0123456789"}, {100, "ABCDE"}});
        std::string got;
        std::vector<char> buf(buffer_size, 'x');
        int calls = 0;
        for (ssize_t n; (n = kofrel_read_data(a, buf.data(), buf.size())) > 0; ++calls)
            got.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(got, expected);
        if (buffer_size >= 105) {
            EXPECT_EQ(calls, 1);
        }
    }
}

TEST_F(SparseData, OutOfOrderBlocksAreFatal) {
    open_script({{50, "xx"}, {10, "yy"}});
    char buf[200];
    EXPECT_EQ(kofrel_read_data(a, buf, sizeof buf), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(a), KOFREL_ERRNO_FILE_FORMAT);
    EXPECT_STREQ(kofrel_error_string(a), "Encountered out-of-order sparse blocks");
}

TEST_F(SparseData, FormatFailureIsReturnedUnchanged) {
    open_script({{0, "abc"}})->after_script = KOFREL_FAILED;
    char buf[10];
    EXPECT_EQ(kofrel_read_data(a, buf, sizeof buf), KOFREL_FAILED);
    EXPECT_EQ(kofrel_read_data_into_buffer(a, buf, sizeof buf), KOFREL_OK);
}

/* ---- Read-ahead ---------------------------------------------------------- */

TEST_F(ReadTest, SpanningRequestIsCopiedThenTheClientBlockIsUsedAgain) {
    ASSERT_EQ(open("0123456789ABCDEF"), KOFREL_OK);
    kofrel_read_filter *f = a->filter.get();
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, 10, &avail);
    EXPECT_EQ(p, f->buffer.get());
    EXPECT_EQ(f->buffer_size, 10u);
    ASSERT_EQ(avail, 10);
    EXPECT_EQ(std::string(static_cast<const char *>(p), 10), "0123456789");
    EXPECT_EQ(client.reads, 3);

    kofrel::read_consume(a, 10);
    p = kofrel::read_ahead(a, 2, &avail);
    EXPECT_EQ(p, client.block.get() + 2) << "a pointer into the third client block";
    EXPECT_EQ(avail, 2);
    EXPECT_EQ(client.reads, 3);
    EXPECT_EQ(std::string(static_cast<const char *>(p), 2), "AB");

    /* A spanning request gathers no more than it needs. */
    kofrel::read_consume(a, 1);
    p = kofrel::read_ahead(a, 3, &avail);
    EXPECT_EQ(p, a->filter->buffer.get());
    EXPECT_EQ(avail, 3);
    EXPECT_EQ(std::string(static_cast<const char *>(p), 3), "BCD");
}

TEST_F(ReadTest, WholeBlockRequestsCopyNothing) {
    ASSERT_EQ(open("abcdefgh", 4), KOFREL_OK);
    ssize_t avail = 0;
    const void *p = kofrel::read_ahead(a, 3, &avail);
    EXPECT_EQ(p, client.block.get());
    EXPECT_EQ(avail, 4);
    kofrel::read_consume(a, 4);
    p = kofrel::read_ahead(a, 4, &avail);
    EXPECT_EQ(p, client.block.get());
    EXPECT_EQ(a->filter->buffer_size, 0u);
}

TEST_F(ReadTest, CopyBufferGrowsByDoubling) {
    std::string data(20000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_EQ(open(data, 1000), KOFREL_OK);
    ssize_t avail = 0;
    ASSERT_NE(kofrel::read_ahead(a, 4096, &avail), nullptr);
    EXPECT_EQ(a->filter->buffer_size, 4096u);
    kofrel::read_consume(a, 100);
    const void *p = kofrel::read_ahead(a, 10000, &avail);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(a->filter->buffer_size, 16384u);
    ASSERT_GE(avail, 10000);
    EXPECT_EQ(std::string(static_cast<const char *>(p), 10000), data.substr(100, 10000));
}

TEST_F(ReadTest, EndOfDataReportsTheShortCountOnce) {
    ASSERT_EQ(open("abc"), KOFREL_OK);
    ssize_t avail = -99;
    EXPECT_EQ(kofrel::read_ahead(a, 5, &avail), nullptr);
    EXPECT_EQ(avail, 3);
    EXPECT_EQ(kofrel::read_ahead(a, 5, &avail), nullptr);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(ahead_text(3), "abc") << "the buffered bytes are still there";
    EXPECT_EQ(client.reads, 2);
}

TEST_F(ReadTest, ReadFailureKillsTheStage) {
    client.fail_read_number = 2;
    ASSERT_EQ(open("0123456789"), KOFREL_OK);
    ssize_t avail = 0;
    EXPECT_EQ(kofrel::read_ahead(a, 6, &avail), nullptr);
    EXPECT_EQ(avail, KOFREL_FATAL);
    EXPECT_TRUE(a->filter->fatal);
    EXPECT_EQ(kofrel::read_ahead(a, 1, &avail), nullptr);
    EXPECT_EQ(avail, KOFREL_FATAL);
    EXPECT_EQ(kofrel::read_filter_skip(a->filter.get(), 1), -1);
    EXPECT_EQ(client.reads, 2);
}

/* Random look-ahead, consume and skip sequences against the plain bytes. */
class ReadAheadWalk : public ReadTest,
                      public testing::WithParamInterface<std::tuple<size_t, skipper_kind>> {};

TEST_P(ReadAheadWalk, DeliversTheStreamInOrder) {
    const auto [block, skipping] = GetParam();
    std::mt19937 random(static_cast<unsigned>(block) * 31 + static_cast<unsigned>(skipping));
    std::string data(6000, '\0');
    for (char &c : data)
        c = static_cast<char>(random());
    ASSERT_EQ(open(data, block, skipping), KOFREL_OK);

    size_t pos = 0;
    while (pos < data.size()) {
        const size_t min = 1 + random() % 300;
        ssize_t avail = 0;
        const auto *p = static_cast<const char *>(kofrel::read_ahead(a, min, &avail));
        if (p == nullptr) {
            ASSERT_GT(min, data.size() - pos);
            ASSERT_GE(avail, 0);
            p = static_cast<const char *>(kofrel::read_ahead(a, data.size() - pos, &avail));
            ASSERT_NE(p, nullptr);
        }
        ASSERT_GE(static_cast<size_t>(avail), std::min(min, data.size() - pos));
        ASSERT_LE(pos + static_cast<size_t>(avail), data.size());
        ASSERT_EQ(std::memcmp(p, data.data() + pos, static_cast<size_t>(avail)), 0) << pos;
        if (random() % 4 == 0) {
            const int64_t n = random() % 700;
            const int64_t skipped = kofrel::read_skip_lenient(a, n);
            ASSERT_EQ(skipped, std::min<int64_t>(n, static_cast<int64_t>(data.size() - pos)));
            pos += static_cast<size_t>(skipped);
        } else {
            const size_t n = random() % (static_cast<size_t>(avail) + 1);
            kofrel::read_consume(a, static_cast<int64_t>(n));
            pos += n;
        }
        ASSERT_EQ(kofrel_position_uncompressed(a), static_cast<int64_t>(pos));
    }
    ssize_t avail = -1;
    EXPECT_EQ(kofrel::read_ahead(a, 1, &avail), nullptr);
    EXPECT_EQ(avail, 0);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReadAheadWalk,
                         testing::Combine(testing::Values(1, 3, 4, 7, 64, 1000, 10000),
                                          testing::Values(skipper_kind::none, skipper_kind::seek,
                                                          skipper_kind::pipe)));

/* ---- Skip ------------------------------------------------------------------ */

TEST_F(ReadTest, SkipOnAPipeReadsAndDiscards) {
    const int64_t mib = 1 << 20;
    ASSERT_EQ(open(std::string(mib, 'x') + "0123456789", 4096, skipper_kind::pipe), KOFREL_OK);
    EXPECT_EQ(kofrel::read_skip(a, mib), mib);
    EXPECT_EQ(client.skip_requests, std::vector<int64_t>{mib}) << "a 0 is not asked again";
    EXPECT_EQ(kofrel_position_compressed(a), mib);
    EXPECT_EQ(kofrel_position_uncompressed(a), mib);
    EXPECT_EQ(ahead_text(10), "0123456789");
}

TEST_F(ReadTest, SeekingClientSkipsAfterTheBufferedBytes) {
    std::string data(100000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 253);
    ASSERT_EQ(open(data, 1000, skipper_kind::seek), KOFREL_OK);
    ASSERT_NE(kofrel::read_ahead(a, 1, nullptr), nullptr);
    kofrel::read_consume(a, 10);
    EXPECT_EQ(kofrel::read_skip(a, 50000), 50000);
    EXPECT_EQ(client.skip_requests, (std::vector<int64_t>{49010, 0}))
        << "the client is asked again until it skips nothing";
    EXPECT_EQ(kofrel_position_compressed(a), 1000 + 49010);
    EXPECT_EQ(client.reads, 1);
    ssize_t avail = 0;
    const auto *p = static_cast<const char *>(kofrel::read_ahead(a, 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, data[50010]);
}

struct short_skip_case {
    skipper_kind skipping;
    size_t block;
};

class ShortSkip : public ReadTest, public testing::WithParamInterface<short_skip_case> {};

TEST_P(ShortSkip, PastTheEndIsTruncatedInput) {
    ASSERT_EQ(open(std::string(30, 'x'), GetParam().block, GetParam().skipping), KOFREL_OK);
    EXPECT_EQ(kofrel::read_skip(a, 100), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(a), KOFREL_ERRNO_MISC);
    EXPECT_STREQ(kofrel_error_string(a),
                 "Truncated input file (needed 100 bytes, only 30 available)");
    EXPECT_EQ(kofrel_position_uncompressed(a), 30);
    EXPECT_EQ(kofrel::read_skip_lenient(a, 5), 0);
}

INSTANTIATE_TEST_SUITE_P(Clients, ShortSkip,
                         testing::Values(short_skip_case{skipper_kind::none, 4},
                                         short_skip_case{skipper_kind::seek, 7},
                                         short_skip_case{skipper_kind::pipe, 64}));

TEST_F(ReadTest, FailingSkipperIsAskedOnceAndKillsTheStage) {
    ASSERT_EQ(open(std::string(100, 'x'), 10, skipper_kind::fail), KOFREL_OK);
    ASSERT_NE(kofrel::read_ahead(a, 1, nullptr), nullptr);
    EXPECT_EQ(kofrel::read_skip(a, 50), KOFREL_FATAL);
    EXPECT_EQ(client.skip_requests.size(), 1u);
    EXPECT_STREQ(kofrel_error_string(a),
                 "Truncated input file (needed 50 bytes, only 0 available)");
    ssize_t avail = 0;
    EXPECT_EQ(kofrel::read_ahead(a, 1, &avail), nullptr);
    EXPECT_EQ(avail, KOFREL_FATAL);
}

/* ---- Options ---------------------------------------------------------------- */

using option_list = std::vector<std::pair<std::string, std::string>>;

TEST_F(ReadTest, FormatOptionsReachTheirFormat) {
    fake_format *fa = add_format(a, {.slot = 0});
    fake_format *fb = add_format(a, {.slot = 1});
    EXPECT_EQ(kofrel_read_set_format_options(a, "fmta:x=1,fmtb:y=2,fmtb:!z"), KOFREL_OK);
    EXPECT_EQ(fa->options, (option_list{{"x", "1"}}));
    EXPECT_EQ(fb->options, (option_list{{"y", "2"}, {"z", "(null)"}}));
    EXPECT_EQ(a->format, nullptr);
    EXPECT_EQ(kofrel_read_set_format_options(a, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_read_set_format_options(a, ""), KOFREL_OK);
}

TEST_F(ReadTest, BadOptionTextIsReported) {
    fake_format *fa = add_format(a);
    EXPECT_EQ(kofrel_read_set_options(a, "fmta:x=1,=bad"), KOFREL_WARN);
    EXPECT_EQ(kofrel_errno(a), KOFREL_ERRNO_MISC);
    EXPECT_STREQ(kofrel_error_string(a), "Illegal format options.");
    EXPECT_EQ(fa->options, (option_list{{"x", "1"}}));

    fa->options_status = KOFREL_FATAL;
    EXPECT_EQ(kofrel_read_set_format_options(a, "fmta:x=2,fmta:y=3"), KOFREL_FATAL);
    EXPECT_EQ(fa->options.size(), 2u) << "a fatal option stops the walk";
    EXPECT_EQ(kofrel_read_set_options(a, "x=1"), KOFREL_FATAL);
}

TEST_F(ReadTest, FilterOptionsWalkTheChainLeftByAFailedOpen) {
    EXPECT_EQ(kofrel_read_set_filter_options(a, "strip:k=v"), KOFREL_OK) << "no chain yet";
    fake_bidder *outer = add_bidder('F', 1, "outer");
    fake_bidder *inner = add_bidder('G', 1, "inner");
    inner->init_failures = 1;
    ASSERT_EQ(open("FGx"), KOFREL_WARN);
    EXPECT_EQ(kofrel_read_set_filter_options(a, "outer:k=v,inner:j=w"), KOFREL_OK);
    EXPECT_EQ(outer->options, (option_list{{"k", "v"}}));
    EXPECT_TRUE(inner->options.empty()) << "its stage was never stacked";
    EXPECT_EQ(kofrel_read_set_filter_options(a, "outer:k=v,:"), KOFREL_WARN);
    EXPECT_STREQ(kofrel_error_string(a), "Illegal format options.");
}

/* ---- Close and finish -------------------------------------------------------- */

int extract_cleanups = 0;
int count_cleanup_extract(kofrel_read *) {
    ++extract_cleanups;
    return KOFREL_OK;
}

TEST_F(ReadTest, SecondCloseReleasesNothingTwice) {
    add_bidder('F', 1);
    int format_cleanups = 0;
    add_format(a)->cleanups = &format_cleanups;
    ASSERT_EQ(open("Fx"), KOFREL_OK);
    extract_cleanups = 0;
    a->cleanup_extract = count_cleanup_extract;

    EXPECT_EQ(kofrel_read_close(a), KOFREL_OK);
    EXPECT_EQ(kofrel_read_close(a), KOFREL_OK);
    EXPECT_EQ(a->state, KOFREL_STATE_CLOSED);
    EXPECT_EQ(bidder_frees, 1);
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(extract_cleanups, 1);
    EXPECT_EQ(format_cleanups, 0);
    EXPECT_EQ(kofrel_read_finish(a), KOFREL_OK);
    a = nullptr;
    EXPECT_EQ(format_cleanups, 1);
    EXPECT_EQ(bidder_frees, 1);
}

TEST_F(ReadTest, CloseReturnsTheWorstStatus) {
    add_bidder('F', 1)->free_status = KOFREL_FAILED;
    ASSERT_EQ(open("x"), KOFREL_OK);
    client.close_status = KOFREL_WARN;
    EXPECT_EQ(kofrel_read_finish(a), KOFREL_FAILED) << "finish closes first";
    a = nullptr;
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(bidder_frees, 1);
}

TEST_F(ReadTest, FinishAfterAFailedOpenReleasesEverythingOnce) {
    add_bidder('F', 1);
    client.open_status = KOFREL_WARN;
    EXPECT_EQ(open("Fx"), KOFREL_WARN);
    EXPECT_EQ(kofrel_read_finish(a), KOFREL_OK);
    a = nullptr;
    EXPECT_EQ(client.closes, 1);
    EXPECT_EQ(bidder_frees, 1);
}

} // namespace
