// The gzip read filter: data made by the gzip program decodes byte for byte
// whatever the client's block size; members concatenate; headers with every
// optional field bid 27 and bounded look-ahead refuses endless names;
// truncated and damaged members fail, wrong trailers too, after every byte
// decoded before the damage, with the decoding worker and without; damage
// behind the last entry of an archive fails its end; stacked layers decode
// and the chain depth is capped.  ISA-L's decoder and zlib's give the
// same bytes, errors and positions on tool output, random and damaged
// streams.
#include <gtest/gtest.h>

#include <zlib.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "kofrel_inflate.h"
#include "kofrel_read_compression_test_util.h"
#include "kofrel_read_support_format_tar_test_util.h"
#include "zlib_test_util.h"

namespace {

using namespace read_test;

// Opens a handle with the gzip filter only and drains the top stage.
decoded decode(const std::string &input, size_t block_size) {
    return read_test::decode(input, block_size, kofrel_read_support_compression_gzip);
}

// The gzip bidder's verdict on `input`, and how much of it the bid read.
bid_result bid_on(const std::string &input, size_t block_size = 4096) {
    return bid_of(input, kofrel_read_support_compression_gzip, block_size);
}

// One gzip member made by zlib (for nesting, where running the tool 40
// times would only be slower; level 0 for stored blocks).
std::string zlib_gzip(const std::string &data, int level = 9) {
    return zlib_test::deflate_with_zlib(data, zlib_test::gzip_window, level);
}

const std::string &sample_gz() {
    static const std::string gz = run_tool("gzip -c -n", sample());
    return gz;
}

constexpr size_t kFixedHeader = 10;

// The sample's member with header flags `flags` and the fields after the
// fixed header replaced by `fields`.
std::string with_header(unsigned char flags, const std::string &fields) {
    std::string s = sample_gz();
    s[3] = static_cast<char>(flags);
    return s.substr(0, kFixedHeader) + fields + s.substr(kFixedHeader);
}

const std::string kAllOptionalFields = std::string("\x04\x00" "abcd", 6) + "name.tar" +
                                       std::string(1, '\0') + "a comment" +
                                       std::string(1, '\0') + "\x12\x34";

TEST(GzipRead, DecodesToolOutputWithAnyClientBlockSize) {
    ASSERT_GT(sample_gz().size(), 1000u);
    for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        const decoded d = decode(sample_gz(), block);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0);
        EXPECT_EQ(d.output, sample());
        EXPECT_EQ(d.first_block, 65536u); // one full output block per read
        EXPECT_EQ(d.compression, "gzip");
        EXPECT_EQ(d.depth, 1);
    }
}

TEST(GzipRead, OptionalHeaderFieldsAreSkipped) {
    EXPECT_EQ(decode(with_header(0x1E, kAllOptionalFields), 7).output, sample());
    EXPECT_EQ(decode(with_header(0x01, ""), 4096).output, sample()); // text flag: ignored
}

TEST(GzipRead, MembersConcatenateAndWhatFollowsIsIgnored) {
    const std::string second = sample_data(30000, 2);
    const std::string two = sample_gz() + run_tool("gzip -c -n", second);
    const struct {
        const char *what;
        std::string tail;
    } tails[] = {
        {"nothing", ""},
        {"block padding", std::string(9000, '\0')},
        {"junk", "not a gzip member at all"},
        {"a cut header", "\x1f\x8b\x08"},
    };
    for (const auto &t : tails) {
        for (size_t block : {size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(std::string(t.what) + " / " + std::to_string(block));
            const decoded d = decode(two + t.tail, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.last_avail, 0);
            EXPECT_EQ(d.output, sample() + second);
        }
    }
}

// ---- Damaged streams: every byte decoded before the damage, then the error

class TempFile {
public:
    explicit TempFile(const std::string &contents) {
        char templ[] = "/tmp/kofrel_gzip_XXXXXX";
        const int fd = mkstemp(templ);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, contents.data(), contents.size()),
                  static_cast<ssize_t>(contents.size()));
        close(fd);
        path_ = templ;
    }
    ~TempFile() { unlink(path_.c_str()); }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// Opens a handle with the gzip filter on a file, where the stage decodes
// on its worker thread, and drains the top stage.
decoded decode_file(const std::string &input) {
    TempFile file(input);
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_gzip(h.get());
    decoded d;
    d.open_status = kofrel_read_open_filename(h.get(), file.path(), 10240);
    drain_top_stage(h.get(), d);
    return d;
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Random data in stored deflate blocks: each data byte stands as it is in
// the stream, so a changed one is still valid deflate that only the
// trailer can tell.  `stored_at(i)` is where data byte i stands.
struct stored_stream {
    std::string data = random_bytes(150000, 3);
    std::string gz = zlib_gzip(data, 0);

    size_t stored_at(size_t i) const {
        const size_t at = gz.find(data.substr(i, 64));
        EXPECT_NE(at, std::string::npos);
        return at;
    }
};

struct damaged_case {
    const char *what;
    std::string input;
    std::string delivered; // every byte decoded before the damage
    const char *error;
};

std::vector<damaged_case> damaged_streams() {
    const std::string &gz = sample_gz();
    const stored_stream stored;
    const size_t k = 100000; // a data byte well inside a stored block

    std::string wrong_crc = gz;
    wrong_crc[gz.size() - 8] ^= 0x55;
    std::string wrong_length = gz;
    wrong_length[gz.size() - 1] ^= 0x55;
    std::string changed_byte = stored.gz;
    changed_byte[stored.stored_at(k)] ^= 0x01;
    std::string changed_data = stored.data;
    changed_data[k] ^= 0x01;
    const std::string cut_in_block = stored.gz.substr(0, stored.stored_at(k));
    std::string bad_block_type = gz;
    bad_block_type[kFixedHeader] = '\xff'; // block type 3 is reserved

    return {
        {"wrong CRC", wrong_crc, sample(), "gzip CRC mismatch"},
        {"wrong length", wrong_length, sample(), "gzip length mismatch"},
        {"a changed byte in a stored block", changed_byte, changed_data, "gzip CRC mismatch"},
        {"trailer missing", gz.substr(0, gz.size() - 8), sample(), "Truncated gzip input"},
        {"trailer cut short", gz.substr(0, gz.size() - 3), sample(), "Truncated gzip input"},
        {"cut inside a stored block", cut_in_block, stored.data.substr(0, k),
         "Truncated gzip input"},
        {"second member with a wrong CRC", gz + wrong_crc, sample() + sample(),
         "gzip CRC mismatch"},
        {"second member cut inside a stored block", gz + cut_in_block,
         sample() + stored.data.substr(0, k), "Truncated gzip input"},
        {"second member's deflate data damaged", gz + bad_block_type, sample(),
         "gzip decompression failed"},
    };
}

TEST(GzipRead, DamagedStreamsDeliverEveryByteBeforeTheError) {
    // The control: what gzip itself makes of the stored fixture.
    const stored_stream stored;
    ASSERT_EQ(run_tool("gzip -dc", stored.gz), stored.data);

    for (const damaged_case &c : damaged_streams()) {
        for (size_t block : {size_t{0}, size_t{7}, size_t{65536}}) {
            SCOPED_TRACE(std::string(c.what) +
                         (block == 0 ? " / file, decoded ahead" : " / " + std::to_string(block)));
            const decoded d = block == 0 ? decode_file(c.input) : decode(c.input, block);
            if (block == 0) {
                EXPECT_EQ(d.depth, 0) << "the worker holds the chain below the stage";
            }
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.last_avail, KOFREL_FATAL);
            EXPECT_EQ(d.error, c.error);
            EXPECT_EQ(d.output.size(), c.delivered.size());
            EXPECT_TRUE(d.output == c.delivered) << "the bytes decoded before the damage";
        }
    }
}

TEST(GzipRead, DamageBehindTheLastEntryFailsTheArchiveEnd) {
    const std::string data = random_bytes(30000, 4);
    struct archive_case {
        std::string what;
        std::string input;
        int end;
        const char *error;
    };
    std::vector<archive_case> cases;
    // Behind the end-of-archive blocks, padding that ends in the output
    // block of the last entry, or one that the reader never asks for.
    for (size_t padding : {size_t{8192}, size_t{100000}}) {
        const std::string tar = tar_test::file("f", data) + tar_test::end_marker() +
                                std::string(padding, '\0');
        const std::string gz = zlib_gzip(tar);
        std::string wrong_crc = gz;
        wrong_crc[gz.size() - 8] ^= 0x55;
        const std::string padded = " / padding " + std::to_string(padding);
        cases.push_back({"sound stream" + padded, gz, KOFREL_EOF, ""});
        cases.push_back({"wrong CRC" + padded, wrong_crc, KOFREL_FATAL, "gzip CRC mismatch"});
        cases.push_back({"trailer missing" + padded, gz.substr(0, gz.size() - 8), KOFREL_FATAL,
                         "Truncated gzip input"});
    }
    for (const archive_case &c : cases) {
        for (bool from_file : {false, true}) {
            SCOPED_TRACE(c.what + (from_file ? " / file" : " / memory"));
            memory_client client{c.input, 4096};
            TempFile file(c.input);
            handle_ptr h(kofrel_read_new());
            kofrel_read_support_compression_gzip(h.get());
            kofrel_read_support_format_tar(h.get());
            ASSERT_EQ(from_file ? kofrel_read_open_filename(h.get(), file.path(), 10240)
                                : kofrel_read_open(h.get(), &client, nullptr, memory_read,
                                                   nullptr),
                      KOFREL_OK);
            kofrel_entry *entry = nullptr;
            ASSERT_EQ(kofrel_read_next_header(h.get(), &entry), KOFREL_OK);
            std::string got(data.size() + 1, '\0');
            ASSERT_EQ(kofrel_read_data(h.get(), got.data(), got.size()),
                      static_cast<ssize_t>(data.size()));
            got.resize(data.size());
            EXPECT_TRUE(got == data);
            EXPECT_EQ(kofrel_read_next_header(h.get(), &entry), c.end);
            const char *error = kofrel_error_string(h.get());
            if (c.end != KOFREL_EOF) {
                EXPECT_STREQ(error, c.error);
            }
        }
    }
}

TEST(GzipBid, HeadersWithAndWithoutOptionalFields) {
    const std::string big_name(100000, 'n');
    const std::string huge_name(200000, 'n');
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"plain header", sample_gz(), 27},
        {"all optional fields", with_header(0x1E, kAllOptionalFields), 27},
        {"text flag", with_header(0x01, ""), 27},
        {"reserved flag 0x20", with_header(0x20, ""), 0},
        {"reserved flag 0x80", with_header(0x80, ""), 0},
        {"method 7", std::string("\x1f\x8b\x07\x00", 4) + std::string(20, '\0'), 0},
        {"wrong magic", std::string("\x1f\x8c\x08\x00", 4) + std::string(20, '\0'), 0},
        {"nine bytes", sample_gz().substr(0, 9), 0},
        {"bare fixed header", sample_gz().substr(0, 10), 27},
        {"extra field cut short", with_header(0x04, std::string("\x64\x00", 2)).substr(0, 60), 0},
        {"name never ends", with_header(0x08, "abc").substr(0, 13), 0},
        {"name ends at the end", with_header(0x08, std::string("abc\0", 4)).substr(0, 14), 27},
        {"header CRC cut short", with_header(0x02, "").substr(0, 11), 0},
        {"100 KB name", with_header(0x08, big_name + '\0'), 27},
        {"name past the header cap", with_header(0x08, huge_name + '\0'), 0},
        {"comment past the header cap", with_header(0x10, huge_name + '\0'), 0},
    };
    for (const auto &c : cases) {
        for (size_t block : {size_t{1}, size_t{4096}}) {
            if (block == 1 && c.input.size() > 50000)
                continue; // byte-sized blocks over long names only cost time
            SCOPED_TRACE(std::string(c.what) + " / " + std::to_string(block));
            EXPECT_EQ(bid_on(c.input, block).bid, c.bid);
        }
    }
}

TEST(GzipBid, EndlessNameIsNotReadToTheEnd) {
    const std::string endless = with_header(0x08, std::string(16 << 20, 'n'));
    const bid_result r = bid_on(endless, 4096);
    EXPECT_EQ(r.bid, 0);
    EXPECT_LE(r.bytes_read, 256 * 1024); // the header cap, not 16 MiB
    // Not gzip: the stream opens unfiltered.
    const decoded d = decode(endless.substr(0, 1 << 20), 65536);
    EXPECT_EQ(d.open_status, KOFREL_OK);
    EXPECT_EQ(d.compression, "none");
}

TEST(GzipRead, TruncatedMemberFails) {
    const std::string &gz = sample_gz();
    for (size_t keep : {size_t{12}, gz.size() / 2, gz.size() - 8, gz.size() - 3}) {
        for (size_t block : {size_t{1}, size_t{65536}}) {
            SCOPED_TRACE(std::to_string(keep) + " / " + std::to_string(block));
            const decoded d = decode(gz.substr(0, keep), block);
            EXPECT_TRUE(d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL);
            EXPECT_EQ(d.error, "Truncated gzip input");
        }
    }
}

TEST(GzipRead, DamagedDeflateDataFails) {
    std::string s = sample_gz();
    s[kFixedHeader] = '\xff'; // block type 3 is reserved
    const decoded d = decode(s, 4096);
    EXPECT_TRUE(d.open_status == KOFREL_FATAL || d.last_avail == KOFREL_FATAL);
    EXPECT_EQ(d.error, "gzip decompression failed");
}

TEST(GzipRead, ClosingInsideAMemberSucceeds) {
    memory_client client{sample_gz(), 4096};
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_gzip(h.get());
    ASSERT_EQ(kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_read_close(h.get()), KOFREL_OK);
}

TEST(GzipRead, NestedLayersDecodeUpToTheDepthCap) {
    const std::string inner = "the innermost text\n";
    std::string layers = inner;
    for (int depth = 1; depth <= 40; ++depth) {
        layers = zlib_gzip(layers);
        if (depth == 2 || depth == 5) {
            SCOPED_TRACE(depth);
            const decoded d = decode(layers, 7);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.depth, depth);
            EXPECT_EQ(d.output, inner);
            EXPECT_EQ(d.compression, "gzip");
        }
    }
    const decoded d = decode(layers, 4096);
    EXPECT_EQ(d.open_status, KOFREL_FATAL);
    EXPECT_EQ(d.error, "Too many nested compression filters (more than 32)");
}

// ---- ISA-L's decoder against zlib's ------------------------------------------

// What a decode through one decoder shows: the bytes and the error, and
// how much of the input the gzip stage consumed (the rest is what the
// stage below still holds).
struct observed {
    decoded d;
    size_t consumed = 0;
};

observed decode_through(const std::string &input, size_t block_size, bool zlib) {
    kofrel::inflate_use_zlib(zlib);
    memory_client client{input, block_size};
    handle_ptr h(kofrel_read_new());
    kofrel_read_support_compression_gzip(h.get());
    observed o;
    o.d.open_status = kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr);
    drain_top_stage(h.get(), o.d);
    kofrel::inflate_use_zlib(false);
    size_t left = 0;
    if (o.d.open_status == KOFREL_OK) {
        kofrel_read_filter *below = static_cast<kofrel_read *>(h.get())->filter->below();
        ssize_t avail = 0;
        while (kofrel::read_filter_ahead(below, 1, &avail) != nullptr) {
            left += static_cast<size_t>(avail);
            kofrel::read_filter_consume(below, avail);
        }
    }
    o.consumed = input.size() - left;
    return o;
}

struct differential_case {
    std::string what;
    std::string input;
    bool ends = true; // the stage reaches the end of a member (not cut, not bad deflate)
};

std::vector<differential_case> differential_streams() {
    std::vector<differential_case> cases;
    const std::string text = sample_data(300000, 11);
    const std::string noise = random_bytes(100000, 12); // gzip stores it
    for (int level = 1; level <= 9; ++level) {
        cases.push_back({"gzip -" + std::to_string(level),
                         run_tool("gzip -c -n -" + std::to_string(level), text)});
    }
    cases.push_back({"gzip of random bytes (stored blocks)", run_tool("gzip -c -n", noise)});
    cases.push_back({"pigz", run_tool("pigz -c -n -b 128", text + noise + text)});
    cases.push_back({"zlib level 0", zlib_gzip(text, 0)});
    cases.push_back({"gzip -9, small", run_tool("gzip -c -n -9", text.substr(0, 60000))});

    // Random members: random sizes and mixes, levels, concatenated, then
    // nothing, padding or junk.
    std::mt19937 rng(13);
    for (int i = 0; i < 12; ++i) {
        std::string stream;
        const int members = 1 + static_cast<int>(rng() % 4);
        for (int m = 0; m < members; ++m) {
            const size_t size = rng() % 150000;
            const std::string data = rng() % 2 ? sample_data(size, rng())
                                               : random_bytes(size, rng());
            stream += zlib_gzip(data, static_cast<int>(rng() % 10));
        }
        const char *tails[] = {"", "\0\0\0\0\0\0\0\0\0\0\0\0", "junk after the members"};
        const std::string tail = tails[rng() % 3];
        cases.push_back({"random members " + std::to_string(i), stream + tail});
    }

    const std::string gz = cases.front().input; // a copy: the vector grows
    cases.push_back({"two members and padding", gz + cases.back().input + std::string(700, '\0')});
    for (size_t keep : {size_t{11}, size_t{500}, gz.size() / 2, gz.size() - 9, gz.size() - 8,
                        gz.size() - 1}) {
        cases.push_back({"cut to " + std::to_string(keep), gz.substr(0, keep),
                         keep >= gz.size() - 8});
    }
    std::string wrong_crc = gz;
    wrong_crc[gz.size() - 6] ^= 0x10;
    cases.push_back({"wrong CRC", wrong_crc});
    std::string bad_block = gz;
    bad_block[kFixedHeader] = '\xff';
    cases.push_back({"reserved block type", bad_block, false});
    // A byte changed at random within the deflate data: the decoders may
    // find the damage at different bytes, so only bytes and errors count.
    for (int i = 0; i < 20; ++i) {
        std::string damaged = gz;
        damaged[kFixedHeader + rng() % (gz.size() - kFixedHeader - 8)] ^=
            static_cast<char>(1 + rng() % 255);
        cases.push_back({"damaged " + std::to_string(i), damaged, false});
    }
    return cases;
}

TEST(GzipRead, IsalAndZlibDecodeAlike) {
    std::cout << "inflating with " << kofrel::inflate_decoder() << " against zlib\n";
    for (const differential_case &c : differential_streams()) {
        for (size_t block : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
            if (block == 1 && c.input.size() > 30000)
                continue; // byte-sized client blocks over a large stream only cost time
            SCOPED_TRACE(c.what + " / " + std::to_string(block));
            const observed fast = decode_through(c.input, block, false);
            const observed control = decode_through(c.input, block, true);
            EXPECT_EQ(fast.d.open_status, control.d.open_status);
            EXPECT_EQ(fast.d.last_avail, control.d.last_avail);
            EXPECT_EQ(fast.d.error, control.d.error);
            EXPECT_EQ(fast.d.output.size(), control.d.output.size());
            EXPECT_TRUE(fast.d.output == control.d.output);
            if (c.ends) {
                EXPECT_EQ(fast.consumed, control.consumed);
            }
        }
    }
}

} // namespace
