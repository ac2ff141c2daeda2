// The gzip compressor: gzip(1) and our read filter decode what it writes,
// whatever the block settings and destination; the member header and
// trailer hold what they must; the level option changes the output and
// refuses anything but one digit; failures of the client are reported.
#include "kofrel_write_compression_test_util.h"

#include <zlib.h>

#include <ctime>

namespace {

using namespace write_test;

// The first tests hand this record to checks shared with other compressors, and the later ones
// cover what is particular to gzip. Most of those build a setup with unpadded(), adjust it and
// pass it to compress(), which returns the statuses, the error text and a sink holding the bytes
// and the size of each client write. Expected values come from zlib's crc32, from gzip itself or
// from a second run with other options.
const codec kGzip{"gzip", KOFREL_COMPRESSION_GZIP, kofrel_write_set_compression_gzip,
                  kofrel_read_support_compression_gzip, "gzip", true};

TEST(GzipWrite, RoundTripsThroughGzipAndTheReadFilter) { check_round_trips(kGzip); }
TEST(GzipWrite, BlocksTheOutputAndPadsTheLastBlock) { check_blocking(kGzip); }
TEST(GzipWrite, PadsTheUncompressedStreamWhenAsked) { check_pad_uncompressed(kGzip); }
TEST(GzipWrite, PipeWithoutReaderIsAnError) { check_pipe_reader_gone(kGzip); }
TEST(GzipWrite, ClientFailuresAreReported) { check_client_failures(kGzip); }
TEST(GzipWrite, CloseWithoutAnOpenedStream) { check_close_without_stream(kGzip); }
TEST(GzipWrite, FileBlockAndStandardOutputPadding) { check_destinations(kGzip); }
TEST(GzipWrite, LevelOptionSyntax) { check_level_option_syntax(kGzip); }

// A last-block size of 1 leaves no padding after the member, so its trailer is the last eight
// bytes and stream sizes can be compared directly.
compress_setup unpadded() {
    compress_setup setup;
    setup.select = kofrel_write_set_compression_gzip;
    setup.bytes_in_last_block = 1;
    return setup;
}

TEST(GzipWrite, MemberHeaderAndTrailer) {
    const std::string input = sample_data(1024);
    compress_setup setup = unpadded();
    setup.pad_uncompressed = true; // 9216 zero bytes join the member
    // The clock is read on both sides of the run, so the check still holds when the second changes
    // during compression.
    const time_t before = time(nullptr);
    const compress_result r = compress(setup, input);
    const time_t after = time(nullptr);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    const std::string &out = r.sink.bytes;
    // Ten header bytes and eight trailer bytes make 18, and the deflate data adds at least one
    // more. Stopping here keeps the fixed offsets below inside the string.
    ASSERT_GT(out.size(), 18u);
    // Plain char may be signed, in which case 0x8B would compare as -117.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
    EXPECT_EQ(byte(0), 0x1F);
    EXPECT_EQ(byte(1), 0x8B);
    EXPECT_EQ(byte(2), 8);   // deflate
    EXPECT_EQ(byte(3), 0);   // no optional fields
    EXPECT_EQ(byte(8), 0);   // extra flags
    EXPECT_EQ(byte(9), 3);   // Unix
    const uint32_t mtime = kofrel_le32dec(out.data() + 4);
    EXPECT_GE(mtime, static_cast<uint32_t>(before));
    EXPECT_LE(mtime, static_cast<uint32_t>(after));

    std::string padded = input + std::string(10240 - input.size(), '\0');
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(padded.data()),
                            static_cast<uInt>(padded.size()));
    // The trailer is the CRC-32 and then the length, both little-endian. Both cover the padding as
    // well as the input: 1024 + 9216 = 10240.
    EXPECT_EQ(kofrel_le32dec(out.data() + out.size() - 8), static_cast<uint32_t>(crc));
    EXPECT_EQ(kofrel_le32dec(out.data() + out.size() - 4), 10240u);
    expect_tool_accepts("gzip", out, padded);
}

// deflate keeps little back, so a dead pipe shows during the data.
TEST(GzipWrite, PipeFailureReportedByTheDataCall) {
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. It
    // must be ignored for the write to fail with EPIPE instead.
    ignore_sigpipe guard;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_compression_gzip(h.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open_fd(h.get(), fds[1]), KOFREL_OK);
    // Noise hardly shrinks, so output has to reach the pipe before close. Data that compresses
    // well could stay buffered and move the failure to the close call.
    const std::string data = noise_data(100000);
    EXPECT_EQ(kofrel::write_output(write_of(h.get()), data.data(), data.size()), KOFREL_FATAL);
    EXPECT_EQ(kofrel_errno(h.get()), EPIPE);
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_FATAL);
    close(fds[1]);
}

TEST(GzipWrite, BlockSizeBelowTenIsRefusedAtOpen) {
    compress_setup setup = unpadded();
    setup.bytes_per_block = 9;
    const compress_result refused = compress(setup, "data");
    EXPECT_EQ(refused.open_status, KOFREL_FATAL);
    EXPECT_EQ(refused.error, "GZip compressor requires a minimum 10 byte block size");
    // After a refused open, close still succeeds, and the client is closed exactly once without
    // having received a byte.
    EXPECT_EQ(refused.close_status, KOFREL_OK);
    EXPECT_EQ(refused.sink.closed, 1);
    EXPECT_TRUE(refused.sink.writes.empty());

    // Ten bytes hold the header; the trailer then spans blocks.
    setup.bytes_per_block = 10;
    // With -1 the last block is filled up too, so every write is ten bytes. gzip ignores the zeros
    // after the trailer.
    setup.bytes_in_last_block = -1;
    const std::string input = sample_data(5000);
    const compress_result r = compress(setup, input);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(r.sink.bytes.size() % 10, 0u);
    EXPECT_TRUE(std::all_of(r.sink.writes.begin(), r.sink.writes.end(),
                            [](size_t n) { return n == 10; }));
    expect_tool_accepts("gzip", r.sink.bytes, input);
}

TEST(GzipWrite, CompressionLevelChangesTheOutput) {
    const std::string input = sample_data(100000);
    // Returns the whole stream rather than its size, so callers can search it too. Each stream is
    // also decoded and compared with the input.
    const auto size_at = [&](const char *options) {
        compress_setup setup = unpadded();
        setup.options = options;
        const compress_result r = compress(setup, input);
        EXPECT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_TRUE(library_decode(kofrel_read_support_compression_gzip, r.sink.bytes).output ==
                    input);
        return r.sink.bytes;
    };
    const std::string stored = size_at("compression-level=0");
    // A stored block holds at most 65535 bytes, so the 100000 bytes of input cannot appear
    // unbroken, but a prefix of 30000 can.
    EXPECT_NE(stored.find(input.substr(0, 30000)), std::string::npos) << "level 0 stores";
    EXPECT_GT(stored.size(), input.size());
    const std::string fast = size_at("compression-level=1");
    const std::string best = size_at("gzip:compression-level=9");
    EXPECT_LT(best.size(), fast.size());
    EXPECT_LT(fast.size(), input.size());
    // A refused value keeps the level set before it.
    const std::string kept = size_at("compression-level=0,compression-level=x");
    // Sizes are compared, not bytes, because the header time may differ between the two runs.
    EXPECT_EQ(kept.size(), stored.size());
}

// With "threads", the member's deflate data is cut into blocks compressed
// on their own: whatever the number of threads and the sizes of the
// writes, the bytes are the same, and gzip and our filter read them back.
TEST(GzipWrite, ThreadsGiveTheSameMemberWhateverTheirNumber) {
    // The middle pair is 128 KiB exactly and one byte more, to catch mistakes at a block boundary
    // there; the last input is about thirteen times that size.
    const std::string inputs[] = {"", "x", sample_data(131072), sample_data(131073),
                                  sample_data(1500000, 5) + noise_data(200000, 9)};
    for (const std::string &input : inputs) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        std::string first;
        for (const char *options : {"threads=1", "gzip:threads=4,!timestamp", "threads=0"}) {
            // Pieces of 65536 divide 131072 evenly, while pieces of 1000 leave a remainder of 72.
            for (const size_t piece : {size_t{65536}, size_t{1000}}) {
                compress_setup setup = unpadded();
                setup.options = options;
                setup.piece = piece;
                const compress_result r = compress(setup, input);
                ASSERT_EQ(r.options_status, KOFREL_OK) << r.error;
                ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
                // The time is in bytes 4 to 7 and is zero only with !timestamp, so it must be left
                // out of the comparison. The trailer keeps the body from being empty, so an empty
                // first marks the first of the six runs.
                const std::string body = r.sink.bytes.substr(8); // past the header's time
                if (first.empty()) {
                    first = body;
                    expect_tool_accepts("gzip", r.sink.bytes, input);
                    EXPECT_TRUE(library_decode(kofrel_read_support_compression_gzip,
                                               r.sink.bytes).output == input);
                }
                EXPECT_EQ(body, first) << options << ", pieces of " << piece;
            }
        }
    }
}

// Compressing on threads keeps the size of one stream within a percent,
// and blocks and pads the output as without them.
TEST(GzipWrite, ThreadsKeepTheSizeAndTheBlocking) {
    const std::string input = sample_data(3000000, 3);
    compress_setup one = unpadded();
    compress_setup threads = unpadded();
    threads.options = "threads=3";
    const size_t single = compress(one, input).sink.bytes.size();
    const size_t parallel = compress(threads, input).sink.bytes.size();
    EXPECT_LT(static_cast<double>(parallel), 1.01 * static_cast<double>(single));
    threads.bytes_per_block = 10240;
    threads.bytes_in_last_block = -1;
    threads.pad_uncompressed = true;
    const compress_result r = compress(threads, input);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(r.sink.bytes.size() % 10240, 0u);
    EXPECT_TRUE(std::all_of(r.sink.writes.begin(), r.sink.writes.end(),
                            [](size_t n) { return n == 10240; }));
    // Here 3000000 % 10240 is 9920, so 320 zeros follow the input. The outer remainder gives 0
    // instead of a full block when the input already ends on a boundary.
    expect_tool_accepts("gzip", r.sink.bytes,
                        input + std::string((10240 - input.size() % 10240) % 10240, '\0'));
}

TEST(GzipWrite, TimestampAndThreadsOptions) {
    compress_setup setup = unpadded();
    setup.options = "!timestamp";
    const compress_result r = compress(setup, "data");
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(kofrel_le32dec(r.sink.bytes.data() + 4), 0u);
    // An empty value, a non-number, a negative and a too large number each give a warning, not a
    // fatal error. Zero is accepted, as the test of thread counts shows.
    for (const char *refused : {"threads=", "threads=x", "threads=-1", "threads=99999"}) {
        setup.options = refused;
        EXPECT_EQ(compress(setup, "data").options_status, KOFREL_WARN) << refused;
    }
}

} // namespace
