// The zstd and lz4 compressors: the zstd and lz4 programs and our read
// filters decode what they write, whatever the block settings and the
// destination; a blocked archive's last block is a skippable frame the
// programs pass over; levels reach past 9; and zstd on threads writes the
// same frame for any number of them, the frame the zstd program writes.
#include "kofrel_write_compression_test_util.h"

#include "kofrel_frames_layout.h"

namespace {

using namespace write_test;

// The programs read past a skippable frame where zero padding stops them.
const codec kZstd{"zstd",
                  KOFREL_COMPRESSION_ZSTD,
                  kofrel_write_set_compression_zstd,
                  kofrel_read_support_compression_zstd,
                  "zstd -q",
                  true};
const codec kLz4{"lz4",
                 KOFREL_COMPRESSION_LZ4,
                 kofrel_write_set_compression_lz4,
                 kofrel_read_support_compression_lz4,
                 "lz4 -q",
                 true};

class FrameWrite : public ::testing::TestWithParam<codec> {};

TEST_P(FrameWrite, RoundTripsThroughTheProgramAndTheReadFilter) { check_round_trips(GetParam()); }
TEST_P(FrameWrite, PadsTheUncompressedStreamWhenAsked) { check_pad_uncompressed(GetParam()); }
TEST_P(FrameWrite, PipeWithoutReaderIsAnError) { check_pipe_reader_gone(GetParam()); }
TEST_P(FrameWrite, ClientFailuresAreReported) { check_client_failures(GetParam()); }
TEST_P(FrameWrite, CloseWithoutAnOpenedStream) { check_close_without_stream(GetParam()); }
TEST_P(FrameWrite, FileBlockAndStandardOutputPadding) { check_destinations(GetParam()); }

// Every client write is one whole block but the last, which the last-block
// rule sizes; the stream is followed by one skippable frame up to the end,
// which takes a block more when the rest of the last one cannot hold its
// header.
TEST_P(FrameWrite, FillsTheLastBlockWithASkippableFrame) {
    const codec &c = GetParam();
    const std::string input = sample_data(100000) + noise_data(30000);
    const std::string stream = bare_stream(c, input);
    const int tight = static_cast<int>(stream.size() + 3); // 3 bytes left in the one block
    const auto blocked_size = [&](int bytes_per_block, int bytes_in_last_block) {
        size_t total = 0;
        for (size_t n : expected_writes(stream.size(), bytes_per_block, bytes_in_last_block))
            total += n;
        return total;
    };
    const struct {
        int bytes_per_block, bytes_in_last_block;
        size_t total;
    } cases[] = {
        {10240, -1, blocked_size(10240, -1)},
        {10240, 512, blocked_size(10240, 512)},
        {10240, 1, stream.size()},
        {4096, 1000, blocked_size(4096, 1000)},
        {tight, -1, 2 * static_cast<size_t>(tight)},
    };
    for (const auto &row : cases) {
        SCOPED_TRACE("bytes_per_block " + std::to_string(row.bytes_per_block) +
                     ", bytes_in_last_block " + std::to_string(row.bytes_in_last_block));
        const compress_result r =
            compress_blocked(c.select, row.bytes_per_block, row.bytes_in_last_block, input);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        const std::string &out = r.sink.bytes;
        ASSERT_EQ(out.size(), row.total);
        EXPECT_EQ(out.substr(0, stream.size()), stream);
        for (size_t i = 0; i + 1 < r.sink.writes.size(); ++i)
            EXPECT_EQ(r.sink.writes[i], static_cast<size_t>(row.bytes_per_block));
        EXPECT_EQ(r.compressed_position, static_cast<int64_t>(out.size()));
        if (out.size() > stream.size()) {
            const std::string padding = out.substr(stream.size());
            ASSERT_GE(padding.size(), kofrel::frames::SKIPPABLE_HEADER);
            EXPECT_TRUE(kofrel::frames::is_skippable(kofrel_le32dec(padding.data())));
            EXPECT_EQ(kofrel_le32dec(padding.data() + 4) + kofrel::frames::SKIPPABLE_HEADER,
                      padding.size());
        }
        expect_tool_accepts(c.tool, out, input);
        EXPECT_TRUE(library_decode(c.read_support, out).output == input);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, FrameWrite, ::testing::Values(kZstd, kLz4),
                         [](const auto &info) { return std::string(info.param.name); });

compress_result compress_bare(compressor_setter select, const char *options,
                              const std::string &input) {
    compress_setup setup;
    setup.select = select;
    setup.bytes_per_block = 0;
    setup.options = options;
    return compress(setup, input);
}

std::string output_at(compressor_setter select, const char *options, const std::string &input) {
    const compress_result r = compress_bare(select, options, input);
    EXPECT_EQ(r.options_status, KOFREL_OK) << (options != nullptr ? options : "") << r.error;
    EXPECT_EQ(r.close_status, KOFREL_OK) << r.error;
    return r.sink.bytes;
}

// Levels go past one digit, to each library's highest; beyond it, or not a
// level, the option is refused and the level set before stays.
TEST(FrameWriteLevels, TakeTheLibrariesRanges) {
    const std::string input = sample_data(300000);
    const struct {
        compressor_setter select;
        const char *accepted[4];
        const char *refused[4];
    } codecs[] = {
        {kofrel_write_set_compression_zstd,
         {"compression-level=1", "compression-level=19", "compression-level=22",
          "compression-level=05"},
         {"compression-level=23", "compression-level=100", "compression-level=-1",
          "compression-level=3x"}},
        {kofrel_write_set_compression_lz4,
         {"compression-level=1", "compression-level=9", "compression-level=12",
          "compression-level=0"},
         {"compression-level=13", "compression-level=99",
          "compression-level=", "compression-level=a"}},
    };
    for (const auto &c : codecs) {
        for (const char *text : c.accepted) {
            SCOPED_TRACE(text);
            const std::string out = output_at(c.select, text, input);
            EXPECT_TRUE(library_decode(c.select == kofrel_write_set_compression_zstd
                                           ? kofrel_read_support_compression_zstd
                                           : kofrel_read_support_compression_lz4,
                                       out)
                            .output == input);
        }
        for (const char *text : c.refused) {
            SCOPED_TRACE(text);
            write_handle h(kofrel_write_new());
            ASSERT_EQ(c.select(h.get()), KOFREL_OK);
            EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), text), KOFREL_WARN);
        }
    }
    // Higher levels compress this input smaller; 0 is each library's default.
    EXPECT_LT(output_at(kofrel_write_set_compression_zstd, "compression-level=19", input).size(),
              output_at(kofrel_write_set_compression_zstd, "compression-level=1", input).size());
    EXPECT_EQ(output_at(kofrel_write_set_compression_zstd, "compression-level=0", input),
              output_at(kofrel_write_set_compression_zstd, "compression-level=3", input));
    EXPECT_EQ(output_at(kofrel_write_set_compression_zstd, nullptr, input),
              output_at(kofrel_write_set_compression_zstd, "compression-level=3", input));
    EXPECT_LT(output_at(kofrel_write_set_compression_lz4, "compression-level=12", input).size(),
              output_at(kofrel_write_set_compression_lz4, "compression-level=1", input).size());
    const compress_result refused = compress_bare(
        kofrel_write_set_compression_zstd, "compression-level=4,compression-level=23", input);
    EXPECT_EQ(refused.options_status, KOFREL_WARN);
    EXPECT_EQ(refused.sink.bytes,
              output_at(kofrel_write_set_compression_zstd, "compression-level=4", input));
}

// The input of the threads tests: several of the library's jobs at level 1
// (its jobs there are 2 MiB), with text and noise.
const std::string &threads_input() {
    static const std::string input =
        sample_data(9000000, 5) + noise_data(700000, 9) + sample_data(1500000, 6);
    return input;
}

// zstd on threads: the same frame for every number of threads, run after
// run, whatever the machine; it is the frame the zstd program writes on
// threads, and without the option the frame it writes on one.
TEST(ZstdWrite, ThreadsGiveOneFrameWhateverTheirNumber) {
    const std::string &input = threads_input();
    temp_dir dir;
    const std::string path = dir.file("input");
    save_file(path, input);
    // From standard input the program knows no size, as a compressor does.
    const std::string by_program_threads = run_command("zstd -q -1 -T2 -c < " + path).output;
    const std::string by_program_single =
        run_command("zstd -q -1 --single-thread -c < " + path).output;
    ASSERT_FALSE(by_program_threads.empty());
    ASSERT_NE(by_program_threads, by_program_single);
    for (const char *options :
         {"compression-level=1,threads=1", "compression-level=1,zstd:threads=2",
          "compression-level=1,threads=2", "compression-level=1,threads=5",
          "compression-level=1,threads=0"}) {
        SCOPED_TRACE(options);
        EXPECT_TRUE(output_at(kofrel_write_set_compression_zstd, options, input) ==
                    by_program_threads);
    }
    EXPECT_TRUE(output_at(kofrel_write_set_compression_zstd, "compression-level=1", input) ==
                by_program_single);
}

// Differential: on inputs of random sizes and kinds, the threaded and the
// single-threaded frames decode to the same bytes, through the program and
// our read filter, with blocks and without.
TEST(ZstdWrite, ThreadedAndSingleFramesDecodeAlike) {
    std::mt19937 rng(20260101);
    for (int round = 0; round < 6; ++round) {
        const size_t size = rng() % 3000000;
        const std::string input =
            rng() % 2 == 0 ? sample_data(size, rng()) : noise_data(size, rng());
        for (const char *options : {static_cast<const char *>(nullptr), "threads=3"}) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + (options ? options : "one thread"));
            compress_setup setup;
            setup.select = kofrel_write_set_compression_zstd;
            setup.options = options;
            setup.piece = 1 + rng() % 100000;
            const compress_result r = compress(setup, input);
            ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
            expect_tool_accepts("zstd -q", r.sink.bytes, input);
            EXPECT_TRUE(library_decode(kofrel_read_support_compression_zstd, r.sink.bytes).output ==
                        input);
        }
    }
}

// "threads" takes a count of up to four digits and nothing else.
TEST(ZstdWrite, ThreadsOptionSyntax) {
    for (const char *text : {"threads=0", "threads=16", "threads=9999"}) {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_compression_zstd(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), text), KOFREL_OK) << text;
    }
    for (const char *text : {"threads=", "threads=-1", "threads=12345", "threads=2x"}) {
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_compression_zstd(h.get()), KOFREL_OK);
        EXPECT_NE(kofrel_write_set_compressor_options(h.get(), text), KOFREL_OK) << text;
    }
}

} // namespace
