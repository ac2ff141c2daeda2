// The external-program read filter: the input goes through the program and
// its output is read, whatever the client's block size; without a
// signature it is stacked once, on the input as it is; a program that
// fails, cannot be run, is killed or stops reading is an error that names
// the command, after its output; the child inherits no descriptor but its
// pipes, and neither SIGPIPE nor interrupted calls upset the parent.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "kofrel_program_test_util.h"
#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;
using program_test::scripts;

const char *g_command = nullptr;
const char *g_signature = nullptr;
size_t g_signature_length = 0;

int support_program(kofrel_handle *h) {
    return kofrel_read_support_compression_program_signature(h, g_command, g_signature,
                                                             g_signature_length);
}

decoded decode_through(const char *command, const std::string &input, size_t block = 4096) {
    g_command = command;
    g_signature = nullptr;
    g_signature_length = 0;
    return decode(input, block, support_program);
}

const std::string &sample_gzip() {
    static const std::string gz = run_tool("gzip -c", sample());
    return gz;
}

TEST(ProgramRead, DecodesThroughTheProgram) {
    for (size_t block : {size_t{1}, size_t{4096}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        const decoded d = decode_through("gunzip", sample_gzip(), block);
        ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
        EXPECT_EQ(d.last_avail, 0) << d.error;
        EXPECT_TRUE(d.output == sample());
        EXPECT_EQ(d.compression, "Program: gunzip");
        EXPECT_EQ(d.depth, 1);
    }
}

// Without a signature the program wins the first round outright and bids
// nothing after; with one, eight per byte of it when the input begins so.
TEST(ProgramRead, BidsOnceOrBySignature) {
    handle_ptr h(kofrel_read_new());
    ASSERT_EQ(kofrel_read_support_compression_program(h.get(), "cat"), KOFREL_OK);
    ASSERT_EQ(
        kofrel_read_support_compression_program_signature(h.get(), "gunzip", "\x1f\x8b\x08", 3),
        KOFREL_OK);
    ASSERT_EQ(kofrel_read_support_compression_program_signature(h.get(), "x", "", 0), KOFREL_OK);
    auto &bidders = static_cast<kofrel_read *>(h.get())->bidders;
    ASSERT_EQ(bidders.size(), 3u) << "each registration takes a slot of its own";

    memory_client client{sample_gzip(), 5};
    handle_ptr plain(kofrel_read_new());
    ASSERT_EQ(kofrel_read_open(plain.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    kofrel_read_filter *input = static_cast<kofrel_read *>(plain.get())->filter.get();
    EXPECT_EQ(bidders[0].ops->bid(&bidders[0], input), INT_MAX);
    EXPECT_EQ(bidders[0].ops->bid(&bidders[0], input), 0);
    EXPECT_EQ(bidders[1].ops->bid(&bidders[1], input), 24);
    EXPECT_EQ(bidders[1].ops->bid(&bidders[1], input), 24);
    // An empty signature is none: the one first win.
    EXPECT_EQ(bidders[2].ops->bid(&bidders[2], input), INT_MAX);

    g_command = "gunzip";
    g_signature = "BZh";
    g_signature_length = 3;
    EXPECT_EQ(bid_of(sample_gzip(), support_program).bid, 0);
}

// Beside the gzip filter on gzip input, a program without signature sits
// right on the input and the gzip filter on its output: never twice.
TEST(ProgramRead, StackedOnceBelowTheOtherFilters) {
    const decoded d = decode(sample_gzip(), 4096, [](kofrel_handle *h) {
        kofrel_read_support_compression_gzip(h);
        return kofrel_read_support_compression_program(h, "cat");
    });
    ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
    EXPECT_EQ(d.depth, 2);
    EXPECT_EQ(d.compression, "gzip");
    EXPECT_TRUE(d.output == sample());
}

// A program's bad end is an error naming the command, raised after all it
// printed has been read.
TEST(ProgramRead, FailuresNameTheCommand) {
    scripts s;
    const std::string killed = s.add("killed", "head -c 3000; kill -9 $$");
    const std::string refuses = s.add("refuses", "head -c 100 >/dev/null");
    const std::string hangs_up = s.add("hangs-up", "exec <&-; sleep 0.2; echo done");
    const std::string big = sample() + sample() + sample();
    const struct {
        std::string command;
        std::string output;
        std::string error;
    } cases[] = {
        {"false", "", "Child process exited with status 1 (command \"false\")"},
        {"no-such-program-here", "",
         "Child process exited with status 254 (command \"no-such-program-here\": No such file or "
         "directory)"},
        // Not split at the blank: one program name, which does not exist.
        {"gzip -d", "",
         "Child process exited with status 254 (command \"gzip -d\": No such file or directory)"},
        {killed, big.substr(0, 3000),
         "Child process exited with signal 9 (command \"" + killed + "\")"},
        // Ends well, having dropped what it did not read: data lost.
        {refuses, "", "Child process stopped reading its input (command \"" + refuses + "\")"},
        // Its input closed at once: the writes fail with EPIPE, and the
        // broken-pipe signal must not end this process.
        {hangs_up, "done\n",
         "Child process stopped reading its input (command \"" + hangs_up + "\")"},
    };
    program_test::sigpipe_default deadly;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        const decoded d = decode_through(c.command.c_str(), big);
        EXPECT_TRUE(failed(d));
        EXPECT_EQ(d.output, c.output);
        EXPECT_EQ(d.error, c.error);
    }
}

// A program may leave its input unread when all that is left is zero
// padding; and a reader that stops before the program has finished ends
// it by a broken pipe, which is no failure.
TEST(ProgramRead, EndsThatAreNoFailures) {
    scripts s;
    const std::string first_part = s.add("first-part", "head -c 5000");
    const std::string data = sample().substr(0, 5000);
    const decoded padded = decode_through(first_part.c_str(), data + std::string(300000, '\0'));
    EXPECT_FALSE(failed(padded)) << padded.error;
    EXPECT_EQ(padded.output, data);

    memory_client client{"", 4096};
    handle_ptr h(kofrel_read_new());
    ASSERT_EQ(kofrel_read_support_compression_program(h.get(), "yes"), KOFREL_OK);
    ASSERT_EQ(kofrel_read_open(h.get(), &client, nullptr, memory_read, nullptr), KOFREL_OK);
    ssize_t avail = 0;
    EXPECT_NE(kofrel::read_ahead(static_cast<kofrel_read *>(h.get()), 100000, &avail), nullptr);
    EXPECT_EQ(kofrel_read_close(h.get()), KOFREL_OK) << kofrel_error_string(h.get());
}

// The child holds its two pipes and standard error, nothing else: not the
// descriptors this process left open for children, nor the pipes of
// another child running at the same time.
TEST(ProgramRead, ChildInheritsNoOtherDescriptor) {
    scripts s;
    const std::string lister = s.add("list-fds", program_test::list_descriptors_body());
    program_test::leaky_descriptors leaks;
    handle_ptr other(kofrel_read_new());
    memory_client other_client{"", 4096};
    ASSERT_EQ(kofrel_read_support_compression_program(other.get(), "cat"), KOFREL_OK);
    ASSERT_EQ(kofrel_read_open(other.get(), &other_client, nullptr, memory_read, nullptr),
              KOFREL_OK);

    const decoded d = decode_through(lister.c_str(), "input");
    ASSERT_FALSE(failed(d)) << d.error;
    EXPECT_TRUE(program_test::on_pipe(d.output, 0) && program_test::on_pipe(d.output, 1))
        << d.output;
    EXPECT_EQ(program_test::unexpected_descriptors(d.output, lister), std::vector<std::string>{})
        << d.output;
}

// Signals that interrupt the waits, reads and writes do not end the
// exchange: every call is tried again.  The program keeps the parent
// waiting a while, with its input written, on a blocking read, and after
// its output has ended, for its end.
TEST(ProgramRead, InterruptedCallsAreRetried) {
    scripts s;
    const std::string slow = s.add("slow", "sleep 0.3; cat; exec >&-; sleep 0.3");
    const std::string input = sample();
    program_test::interrupting_timer timer;
    const decoded d = decode_through(slow.c_str(), input, 65536);
    EXPECT_FALSE(failed(d)) << d.error;
    EXPECT_TRUE(d.output == input) << d.output.size() << " bytes";
}

} // namespace
