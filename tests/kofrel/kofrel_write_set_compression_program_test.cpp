// The external-program compressor: the archive goes through the program
// and the client gets exactly what it printed, never padded; a program
// that stops reading, fails, cannot be run or is killed is an error that
// names the command; large archives pass both ways without the two sides
// waiting for each other; the child inherits no descriptor but its pipes,
// and neither SIGPIPE nor interrupted calls upset the parent.
#include "kofrel_write_compression_test_util.h"

#include "kofrel_program_test_util.h"

namespace {

using namespace write_test;
using program_test::scripts;

const char *g_command = nullptr;

int select_program(kofrel_handle *h) { return kofrel_write_set_compression_program(h, g_command); }

compress_result compress_through(const std::string &command, const std::string &input,
                                 memory_sink sink = {}, int bytes_per_block = 10240) {
    g_command = command.c_str();
    compress_setup setup;
    setup.select = select_program;
    setup.bytes_per_block = bytes_per_block;
    setup.pad_uncompressed = true; // as tar and cpio ask; a program gets no padding
    return compress(setup, input, std::move(sink));
}

TEST(ProgramWrite, CompressesThroughTheProgram) {
    const std::string input = sample_data(300000);
    const compress_result r = compress_through("gzip", input);
    ASSERT_EQ(r.open_status, KOFREL_OK) << r.error;
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    temp_dir dir;
    save_file(dir.file("out.gz"), r.sink.bytes);
    EXPECT_TRUE(run_command("gzip -dc " + dir.file("out.gz")).output == input);
    EXPECT_EQ(r.compressed_position, static_cast<int64_t>(r.sink.bytes.size()));
    EXPECT_EQ(r.uncompressed_position, static_cast<int64_t>(input.size()));

    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_compression_program(h.get(), "gzip"), KOFREL_OK);
    memory_sink sink;
    ASSERT_EQ(kofrel_write_open(h.get(), &sink, nullptr, sink_write, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel_compression(h.get()), KOFREL_COMPRESSION_PROGRAM);
    EXPECT_STREQ(kofrel_compression_name(h.get()), "Program: gzip");
    ASSERT_EQ(kofrel_write_close(h.get()), KOFREL_OK);
    EXPECT_STREQ(kofrel_compression_name(h.get()), "Program: gzip");
}

// What the program prints is the output, to the byte: no block is filled,
// and the uncompressed archive is not padded either.
TEST(ProgramWrite, NeverPads) {
    for (size_t size : {size_t{0}, size_t{1000}, size_t{10240}, size_t{123457}}) {
        SCOPED_TRACE(size);
        const std::string input = noise_data(size);
        const compress_result r = compress_through("cat", input);
        ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
        EXPECT_TRUE(r.sink.bytes == input) << r.sink.bytes.size() << " bytes written";
    }
}

// Megabytes through a program that prints as it reads, to a client that
// takes little at a time: neither side waits for the other for ever.
TEST(ProgramWrite, LargeArchivesPassBothWays) {
    const std::string input = noise_data(6000000) + sample_data(6000000);
    memory_sink slow;
    slow.max_per_write = 999;
    const compress_result r = compress_through("cat", input, slow, 4096);
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_TRUE(r.sink.bytes == input);
    for (size_t n : r.sink.writes)
        EXPECT_LE(n, 4096u);
}

// A program's bad end is an error naming the command; the write that it
// made impossible fails, and so does the close.  A program that ends at
// once may be gone before the first write, or only after it.
TEST(ProgramWrite, FailuresNameTheCommand) {
    scripts s;
    const std::string exits_3 = s.add("exits-3", "cat >/dev/null; exit 3");
    const std::string killed = s.add("killed", "head -c 70000; kill -9 $$");
    const std::string refuses = s.add("refuses", "head -c 100 >/dev/null");
    const std::string small = sample_data(5000), big = noise_data(3000000);
    const auto stopped = [](const std::string &command) {
        return "Can't write to filter (command \"" + command + "\" stopped reading its input)";
    };
    const std::string missing = "(command \"no-such-program-here\": No such file or directory)";
    const struct {
        std::string command;
        const std::string &input;
        std::vector<std::string> errors; // any one of them
    } cases[] = {
        {exits_3,
         big,
         {"Filter exited with failure. Child process exited with status 3 (command \"" + exits_3 +
          "\")"}},
        {killed, big, {stopped(killed)}},
        {refuses, big, {stopped(refuses)}},
        {"no-such-program-here",
         small,
         {"Can't write to filter " + missing,
          "Filter exited with failure. Child process exited with status 254 " + missing}},
        {"false",
         small,
         {stopped("false"),
          "Filter exited with failure. Child process exited with status 1 (command \"false\")"}},
    };
    program_test::sigpipe_default deadly;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command + ", " + std::to_string(c.input.size()) + " bytes");
        const compress_result r = compress_through(c.command, c.input);
        EXPECT_EQ(r.open_status, KOFREL_OK);
        EXPECT_EQ(r.close_status, KOFREL_FATAL);
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r.error), c.errors.end()) << r.error;
    }
}

// Killed after printing some: the close says so, by the signal.
TEST(ProgramWrite, KilledProgramIsReportedAtClose) {
    scripts s;
    const std::string killed = s.add("killed", "cat >/dev/null; kill -9 $$");
    const compress_result r = compress_through(killed, sample_data(1000));
    EXPECT_EQ(r.close_status, KOFREL_FATAL);
    EXPECT_EQ(r.error,
              "Filter exited with failure. Child process exited with signal 9 (command \"" +
                  killed + "\")");
}

// Without a client writer nothing is written, and the child is still
// shut down and waited for.
TEST(ProgramWrite, NoClientWriter) {
    write_handle h(kofrel_write_new());
    ASSERT_EQ(kofrel_write_set_compression_program(h.get(), "cat"), KOFREL_OK);
    ASSERT_EQ(kofrel_write_open(h.get(), nullptr, nullptr, nullptr, nullptr), KOFREL_OK);
    EXPECT_EQ(kofrel::write_output(write_of(h.get()), "abc", 3), KOFREL_FATAL);
    EXPECT_EQ(kofrel_write_close(h.get()), KOFREL_FATAL);
    EXPECT_NE(error_of(h.get()).find("No write callback is registered?"), std::string::npos);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
}

TEST(ProgramWrite, ChildInheritsNoOtherDescriptor) {
    scripts s;
    const std::string lister = s.add("list-fds", program_test::list_descriptors_body());
    program_test::leaky_descriptors leaks;
    const compress_result r = compress_through(lister, sample_data(200000));
    ASSERT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_TRUE(program_test::on_pipe(r.sink.bytes, 0) && program_test::on_pipe(r.sink.bytes, 1))
        << r.sink.bytes;
    EXPECT_EQ(program_test::unexpected_descriptors(r.sink.bytes, lister),
              std::vector<std::string>{})
        << r.sink.bytes;
}

// The program keeps the parent waiting a while at the close, for the end
// of its output and for its end.
TEST(ProgramWrite, InterruptedCallsAreRetried) {
    scripts s;
    const std::string slow = s.add("slow", "cat; sleep 0.3");
    const std::string input = noise_data(3000000);
    program_test::interrupting_timer timer;
    const compress_result r = compress_through(slow, input);
    EXPECT_EQ(r.close_status, KOFREL_OK) << r.error;
    EXPECT_TRUE(r.sink.bytes == input) << r.sink.bytes.size() << " bytes";
}

} // namespace
