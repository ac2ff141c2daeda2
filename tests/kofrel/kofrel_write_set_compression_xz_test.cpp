// The xz and lzma compressors: xz(1) and our read filters decode what they
// write, whatever the block settings and destination; the containers carry
// the settings they must; levels above 6 compress as 6; failures of the
// client are reported.
#include "kofrel_write_compression_test_util.h"

namespace {

using namespace write_test;

const codec kXz{"xz", KOFREL_COMPRESSION_XZ, kofrel_write_set_compression_xz,
                kofrel_read_support_compression_xz, "xz", true};
// xz(1) refuses anything after a .lzma-alone stream, block padding too.
const codec kLzma{"lzma", KOFREL_COMPRESSION_LZMA, kofrel_write_set_compression_lzma,
                  kofrel_read_support_compression_lzma, "xz --format=lzma", false};

class XzLzmaWrite : public ::testing::TestWithParam<codec> {};

TEST_P(XzLzmaWrite, RoundTripsThroughXzAndTheReadFilter) { check_round_trips(GetParam()); }
TEST_P(XzLzmaWrite, BlocksTheOutputAndPadsTheLastBlock) { check_blocking(GetParam()); }
TEST_P(XzLzmaWrite, PadsTheUncompressedStreamWhenAsked) { check_pad_uncompressed(GetParam()); }
TEST_P(XzLzmaWrite, PipeWithoutReaderIsAnError) { check_pipe_reader_gone(GetParam()); }
TEST_P(XzLzmaWrite, ClientFailuresAreReported) { check_client_failures(GetParam()); }
TEST_P(XzLzmaWrite, CloseWithoutAnOpenedStream) { check_close_without_stream(GetParam()); }
TEST_P(XzLzmaWrite, FileBlockAndStandardOutputPadding) { check_destinations(GetParam()); }
TEST_P(XzLzmaWrite, LevelOptionSyntax) { check_level_option_syntax(GetParam()); }

// Levels above 6 give exactly the output of level 6; lower ones differ.
TEST_P(XzLzmaWrite, LevelsAboveSixCompressAsSix) {
    const std::string input = sample_data(200000);
    const auto output_at = [&](const char *options) {
        compress_setup setup;
        setup.select = GetParam().select;
        setup.bytes_per_block = 0;
        setup.options = options;
        const compress_result r = compress(setup, input);
        EXPECT_EQ(r.close_status, KOFREL_OK) << r.error;
        return r.sink.bytes;
    };
    const std::string level6 = output_at("compression-level=6");
    EXPECT_EQ(output_at(nullptr), level6);
    EXPECT_EQ(output_at("compression-level=9"), level6);
    EXPECT_EQ(output_at("compression-level=7"), level6);
    EXPECT_NE(output_at("compression-level=0"), level6);
    // A refused value keeps the level set before it.
    EXPECT_EQ(output_at("compression-level=0,compression-level=z"),
              output_at("compression-level=0"));
}

INSTANTIATE_TEST_SUITE_P(Containers, XzLzmaWrite, ::testing::Values(kXz, kLzma),
                         [](const auto &info) { return std::string(info.param.name); });

compress_result compress_bare(compressor_setter select, const char *options,
                              const std::string &input) {
    compress_setup setup;
    setup.select = select;
    setup.bytes_per_block = 0;
    setup.options = options;
    return compress(setup, input);
}

// .xz: the stream header's magic and a CRC-64 check.
TEST(XzWrite, StreamHeaderAsksForCrc64) {
    const compress_result r = compress_bare(kofrel_write_set_compression_xz, nullptr, "abc");
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    ASSERT_GE(r.sink.bytes.size(), 12u);
    EXPECT_EQ(r.sink.bytes.substr(0, 6), std::string("\xFD" "7zXZ\0", 6));
    EXPECT_EQ(r.sink.bytes[6], '\0');
    EXPECT_EQ(r.sink.bytes[7], '\x04'); // check type 4: CRC-64
    EXPECT_EQ(r.sink.bytes.size() % 4, 0u);
}

// .lzma-alone: properties 0x5D, the preset's dictionary, size not recorded.
TEST(LzmaWrite, HeaderCarriesThePresetDictionary) {
    const struct {
        const char *options;
        uint32_t dictionary;
    } cases[] = {
        {nullptr, 8u << 20},                  // level 6
        {"compression-level=9", 8u << 20},    // lowered to 6
        {"compression-level=0", 256u << 10},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE(row.options != nullptr ? row.options : "default");
        const compress_result r =
            compress_bare(kofrel_write_set_compression_lzma, row.options, "abc");
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        ASSERT_GE(r.sink.bytes.size(), 13u);
        const std::string &out = r.sink.bytes;
        EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x5D);
        EXPECT_EQ(kofrel_le32dec(out.data() + 1), row.dictionary);
        EXPECT_EQ(kofrel_le64dec(out.data() + 5), UINT64_MAX);
    }
}

// Choosing lzma after xz, or xz after lzma, leaves only the last choice.
TEST(LzmaWrite, LastSelectionWins) {
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_compression_lzma(h.get()), KOFREL_OK);
    ASSERT_EQ(kofrel_write_set_compression_xz(h.get()), KOFREL_OK);
    EXPECT_EQ(kofrel_compression(h.get()), KOFREL_COMPRESSION_XZ);
    EXPECT_STREQ(kofrel_compression_name(h.get()), "xz");
    ASSERT_EQ(kofrel_write_set_compression_lzma(h.get()), KOFREL_OK);
    memory_sink sink;
    ASSERT_EQ(kofrel_write_open(h.get(), &sink, nullptr, sink_write, nullptr), KOFREL_OK);
    ASSERT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    EXPECT_EQ(static_cast<unsigned char>(sink.bytes[0]), 0x5D);
    EXPECT_EQ(library_decode(kofrel_read_support_compression_lzma, sink.bytes).compression,
              "lzma");
}

// xz on threads: blocks of a fixed size (768 KiB at level 0, so several
// here), so the stream is the same for any number of threads; xz and our
// filter read it back.
TEST(XzWrite, ThreadsGiveTheSameStreamWhateverTheirNumber) {
    const std::string input = sample_data(3000000, 11) + noise_data(100000);
    std::string first;
    for (const char *options : {"compression-level=0,threads=1", "compression-level=0,xz:threads=3",
                                "compression-level=0,threads=0"}) {
        compress_setup setup;
        setup.select = kofrel_write_set_compression_xz;
        setup.bytes_in_last_block = 1;
        setup.options = options;
        const compress_result r = compress(setup, input);
        ASSERT_EQ(r.options_status, KOFREL_OK) << r.error;
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        if (first.empty()) {
            first = r.sink.bytes;
            expect_tool_accepts("xz", r.sink.bytes, input);
            EXPECT_TRUE(library_decode(kofrel_read_support_compression_xz, r.sink.bytes).output ==
                        input);
        }
        EXPECT_EQ(r.sink.bytes, first) << options;
    }
}

} // namespace
