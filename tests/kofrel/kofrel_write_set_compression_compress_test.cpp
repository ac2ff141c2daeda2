// The compress (.Z) compressor: gzip -d, ncompress and our read filter
// decode what it writes, byte for byte, for text, noise, empty input and
// inputs that fill the dictionary several times (so that clear codes
// appear); the output is blocked like every compressor's; the 4-byte
// minimum block and the absence of options are kept.
//
// A .Z stream has no end marker: zero bytes that pad the last block read
// as more zero bytes of data.  Where the output is padded, the decoded
// data is therefore the input followed by zeros only.
#include "kofrel_lzw_test_util.h"
#include "kofrel_write_compression_test_util.h"

namespace {

using namespace write_test;

const codec kCompress{"compress", KOFREL_COMPRESSION_COMPRESS,
                      kofrel_write_set_compression_compress,
                      kofrel_read_support_compression_compress, "gzip", false};

// Text that fills the 65536 codes, then noise that makes the ratio drop,
// several times over.
std::string clearing_input() {
    std::string s;
    for (unsigned round = 0; round < 3; ++round)
        s += sample_data(500000, round + 10) + noise_data(120000, round + 20);
    return s;
}

// `decoded` is `input` and then nothing but zero bytes.
void expect_input_then_zeros(const std::string &decoded, const std::string &input) {
    ASSERT_GE(decoded.size(), input.size());
    EXPECT_TRUE(decoded.compare(0, input.size(), input) == 0);
    EXPECT_EQ(decoded.find_first_not_of('\0', input.size()), std::string::npos);
}

TEST(CompressWrite, PeersAndTheReadFilterDecodeIt) {
    const std::string inputs[] = {"",
                                  "x",
                                  sample_data(3000),
                                  noise_data(50000),
                                  std::string(100000, '\0'),
                                  sample_data(300000) + noise_data(40000),
                                  clearing_input()};
    for (const std::string &input : inputs) {
        SCOPED_TRACE(std::to_string(input.size()) + " bytes");
        const std::string stream = bare_stream(kCompress, input);
        ASSERT_GE(stream.size(), 3u);
        EXPECT_EQ(stream.substr(0, 3), "\x1f\x9d\x90");
        expect_tool_accepts("gzip", stream, input);
        temp_dir dir;
        save_file(dir.file("a.Z"), stream);
        const tool_result ncompress = run_command("compress -dc " + dir.file("a.Z"));
        EXPECT_EQ(ncompress.exit_status, 0);
        EXPECT_TRUE(ncompress.output == input) << ncompress.output.size() << " bytes";
        const library_decoded d = library_decode(kCompress.read_support, stream);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.compression, "compress (.Z)");
        EXPECT_TRUE(d.output == input) << d.output.size() << " bytes";
    }
}

TEST(CompressWrite, CodesGrowToSixteenBitsAndTheDictionaryIsCleared) {
    // 100000 zero bytes: each string is one byte longer than the last, so
    // some 450 codes of 9 and 10 bits hold them.
    const lzw_test::scanned zeros = lzw_test::scan(bare_stream(kCompress, std::string(100000, 0)));
    EXPECT_EQ(zeros.clears, 0);
    EXPECT_EQ(zeros.widest, 10u);
    EXPECT_LT(zeros.codes.size(), 460u);
    const lzw_test::scanned text = lzw_test::scan(bare_stream(kCompress, sample_data(1500000)));
    EXPECT_EQ(text.widest, 16u);
    // Compression gets worse after the dictionary is full: a clear code at
    // the next check, once per round of the input.
    const lzw_test::scanned clearing = lzw_test::scan(bare_stream(kCompress, clearing_input()));
    EXPECT_GE(clearing.clears, 3);
    EXPECT_EQ(clearing.widest, 16u);
}

// As ncompress does it, so the sizes agree: the same ratio test and
// clearing make streams of about the same size.
TEST(CompressWrite, AsSmallAsNcompress) {
    const std::string input = clearing_input();
    temp_dir dir;
    save_file(dir.file("in"), input);
    const size_t theirs = run_command("compress -f -c " + dir.file("in")).output.size();
    const size_t ours = bare_stream(kCompress, input).size();
    EXPECT_LT(ours, theirs + theirs / 100);
}

// Every client write is one whole block but the last, which the
// last-block rule sizes; what pads it is zeros.
TEST(CompressWrite, BlocksTheOutputAndPadsTheLastBlock) {
    const std::string input = sample_data(100000) + noise_data(30000);
    const std::string stream = bare_stream(kCompress, input);
    const struct {
        int bytes_per_block, bytes_in_last_block;
    } cases[] = {{10240, -1}, {10240, 1}, {10240, 512}, {4096, 1000}, {4, 1}, {4, 4}};
    for (const auto &row : cases) {
        SCOPED_TRACE("bytes_per_block " + std::to_string(row.bytes_per_block) +
                     ", bytes_in_last_block " + std::to_string(row.bytes_in_last_block));
        const compress_result r =
            compress_blocked(kCompress.select, row.bytes_per_block, row.bytes_in_last_block, input);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_EQ(r.sink.writes,
                  expected_writes(stream.size(), row.bytes_per_block, row.bytes_in_last_block));
        EXPECT_EQ(r.compressed_position, static_cast<int64_t>(r.sink.bytes.size()));
        EXPECT_EQ(r.uncompressed_position, static_cast<int64_t>(input.size()));
        EXPECT_TRUE(r.sink.bytes.compare(0, stream.size(), stream) == 0);
        expect_input_then_zeros(library_decode(kCompress.read_support, r.sink.bytes).output,
                                input);
    }
}

// With no padding after the stream (bytes_in_last_block 1), which would
// read as more data.
TEST(CompressWrite, PadsTheUncompressedStreamWhenAsked) { check_pad_uncompressed(kCompress, 1); }

TEST(CompressWrite, BlockOfThreeBytesCannotHoldTheHeader) {
    compress_setup setup;
    setup.select = kCompress.select;
    setup.bytes_per_block = 3;
    const compress_result r = compress(setup, "abc");
    EXPECT_EQ(r.open_status, KOFREL_FATAL);
    EXPECT_EQ(r.error, "Can't write Compress header as single block");
    EXPECT_TRUE(r.sink.writes.empty());
}

TEST(CompressWrite, TakesNoOptions) {
    for (const char *text : {"compression-level=5", "compress:compression-level=1", "x"}) {
        SCOPED_TRACE(text);
        write_handle h(kofrel_write_new());
        ASSERT_EQ(kofrel_write_set_compression_compress(h.get()), KOFREL_OK);
        EXPECT_EQ(kofrel_write_set_compressor_options(h.get(), text), KOFREL_WARN);
        EXPECT_EQ(error_of(h.get()), std::string("Unsupported option ``") + text + "''");
    }
}

TEST(CompressWrite, FailingClients) {
    const std::string input = sample_data(60000);
    compress_setup setup;
    setup.select = kCompress.select;
    setup.bytes_per_block = 4096;
    setup.bytes_in_last_block = 1;
    memory_sink slow;
    slow.max_per_write = 999;
    const compress_result r = compress(setup, input, slow);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_EQ(r.compressed_position, static_cast<int64_t>(r.sink.bytes.size()));
    EXPECT_TRUE(library_decode(kCompress.read_support, r.sink.bytes).output == input);
    for (int good_writes : {0, 1}) {
        SCOPED_TRACE(std::to_string(good_writes) + " writes before the client stops");
        memory_sink stuck;
        stuck.writes_before_failure = good_writes;
        const compress_result failed = compress(setup, input, stuck);
        EXPECT_EQ(failed.close_status, KOFREL_FATAL) << "the end of the stream was not written";
        EXPECT_FALSE(failed.error.empty());
        EXPECT_EQ(failed.sink.closed, 1);
    }
}

TEST(CompressWrite, PipeWithoutReaderIsAnError) { check_pipe_reader_gone(kCompress); }
TEST(CompressWrite, CloseWithoutAnOpenedStream) { check_close_without_stream(kCompress); }

TEST(CompressWrite, FileBlockAndStandardOutputPadding) {
    const std::string input = sample_data(50000);
    const size_t stream = bare_stream(kCompress, input).size();
    for (destination where :
         {destination::regular_file, destination::pipe, destination::standard_output}) {
        SCOPED_TRACE(destination_name(where));
        const std::string written = compress_to(where, kCompress.select, input);
        EXPECT_EQ(written.size(), expected_size_at(where, stream));
        if (where == destination::regular_file)
            expect_tool_accepts("gzip", written, input);
        expect_input_then_zeros(library_decode(kCompress.read_support, written).output, input);
    }
}

} // namespace
