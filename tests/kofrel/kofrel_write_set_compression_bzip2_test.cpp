// The bzip2 compressor: bzip2(1) and our read filter decode what it writes,
// whatever the block settings and destination; the level option sets the
// block-size factor (0 meaning 1) and refuses anything but one digit;
// failures of the client are reported.
#include "kofrel_write_compression_test_util.h"

namespace {

using namespace write_test;

const codec kBzip2{"bzip2", KOFREL_COMPRESSION_BZIP2, kofrel_write_set_compression_bzip2,
                   kofrel_read_support_compression_bzip2, "bzip2", true};

TEST(Bzip2Write, RoundTripsThroughBzip2AndTheReadFilter) { check_round_trips(kBzip2); }
TEST(Bzip2Write, BlocksTheOutputAndPadsTheLastBlock) { check_blocking(kBzip2); }
TEST(Bzip2Write, PadsTheUncompressedStreamWhenAsked) { check_pad_uncompressed(kBzip2); }
TEST(Bzip2Write, PipeWithoutReaderIsAnError) { check_pipe_reader_gone(kBzip2); }
TEST(Bzip2Write, ClientFailuresAreReported) { check_client_failures(kBzip2); }
TEST(Bzip2Write, CloseWithoutAnOpenedStream) { check_close_without_stream(kBzip2); }
TEST(Bzip2Write, FileBlockAndStandardOutputPadding) { check_destinations(kBzip2); }
TEST(Bzip2Write, LevelOptionSyntax) { check_level_option_syntax(kBzip2); }

// The stream header names the block-size factor: "BZh" and one digit.
TEST(Bzip2Write, CompressionLevelIsTheBlockSizeFactor) {
    const struct {
        const char *options;
        char factor;
    } cases[] = {
        {nullptr, '9'},
        {"compression-level=0", '1'},
        {"compression-level=4", '4'},
        {"bzip2:compression-level=9", '9'},
        {"compression-level=3,compression-level=z", '3'}, // the refused value changes nothing
    };
    const std::string input = sample_data(30000);
    for (const auto &row : cases) {
        SCOPED_TRACE(row.options != nullptr ? row.options : "default");
        compress_setup setup;
        setup.select = kofrel_write_set_compression_bzip2;
        setup.options = row.options;
        const compress_result r = compress(setup, input);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.sink.bytes.substr(0, 4), std::string("BZh") + row.factor);
        expect_tool_accepts("bzip2", r.sink.bytes, input);
    }
}

// There is no minimum block size: one-byte records work.
TEST(Bzip2Write, OneByteBlocks) {
    const std::string input = sample_data(3000);
    compress_setup setup;
    setup.select = kofrel_write_set_compression_bzip2;
    setup.bytes_per_block = 1;
    const compress_result r = compress(setup, input);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(r.sink.writes, std::vector<size_t>(r.sink.bytes.size(), 1));
    expect_tool_accepts("bzip2", r.sink.bytes, input);
}

TEST(Bzip2Write, FinishWithoutWriterNamesTheProblem) {
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_compression_bzip2(h.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open(h.get(), nullptr, nullptr, nullptr, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_FATAL);
    EXPECT_EQ(error_of(h.get()),
              "No write callback is registered?\nThis is probably an internal programming error.");
}

} // namespace
