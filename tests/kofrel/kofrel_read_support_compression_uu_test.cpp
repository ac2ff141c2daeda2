// The uudecode read filter: what sharutils' uuencode writes, in both its
// encodings, decodes byte for byte whatever the client's block size; the
// bid scores begin lines and first body lines and looks a bounded way
// ahead; lines of any length decode in pieces; damaged text fails with a
// message.  Also the fixed depth of the filter stack, with input that
// decodes to encoded input again and again.
#include <gtest/gtest.h>

#include <string>

#include "kofrel_read_compression_test_util.h"

namespace {

using namespace read_test;

decoded decode_uu(const std::string &input, size_t block_size = 4096) {
    return decode(input, block_size, kofrel_read_support_compression_uu);
}

int bid_on(const std::string &input) { return bid_of(input, kofrel_read_support_compression_uu).bid; }

std::string uuencode_tool(const std::string &data, bool base64, const std::string &name = "x.tar") {
    return run_tool(std::string("uuencode ") + (base64 ? "-m " : "") + name, data);
}

std::string binary(size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(size, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A uuencoder of our own for the nesting test, which encodes forty times:
// lines of 45 bytes, "`" for zero.
std::string uuencode_here(const std::string &data, const std::string &name) {
    auto ch = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : 0x20 + v); };
    std::string out = "begin 644 " + name + "\n";
    for (size_t at = 0; at < data.size(); at += 45) {
        const size_t n = std::min<size_t>(45, data.size() - at);
        out += ch(static_cast<unsigned>(n));
        for (size_t i = 0; i < n; i += 3) {
            unsigned group = 0;
            for (size_t k = 0; k < 3; ++k)
                group = group << 8 | (i + k < n ? static_cast<unsigned char>(data[at + i + k]) : 0u);
            for (int shift = 18; shift >= 0; shift -= 6)
                out += ch((group >> shift) & 0x3F);
        }
        out += '\n';
    }
    return out + "`\nend\n";
}

TEST(UuRead, DecodesUuencodeOutputWithAnyClientBlockSize) {
    for (size_t size : {size_t{1}, size_t{44}, size_t{45}, size_t{46}, size_t{200000}}) {
        const std::string data = binary(size, static_cast<unsigned>(size));
        for (bool base64 : {false, true}) {
            const std::string text = uuencode_tool(data, base64);
            for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
                SCOPED_TRACE(std::to_string(size) + (base64 ? " base64 / " : " uu / ") +
                             std::to_string(block));
                const decoded d = decode_uu(text, block);
                ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
                EXPECT_EQ(d.last_avail, 0) << d.error;
                EXPECT_TRUE(d.output == data) << d.output.size() << " bytes";
                EXPECT_EQ(d.compression, "uu");
            }
        }
    }
}

TEST(UuRead, LineEndsFilesAndLineLengths) {
    const std::string one = binary(5000, 1), two = binary(3000, 2);
    auto crlf = [](std::string s) {
        for (size_t at = 0; (at = s.find('\n', at)) != std::string::npos; at += 2)
            s.insert(at, 1, '\r');
        return s;
    };
    // One base64 line of 200000 characters, longer than any buffer.
    const std::string long_data = binary(150000, 3);
    const std::string long_line = "begin-base64 644 long\n" +
                                  run_tool("base64 -w0; echo", long_data) + "====\n";
    const struct {
        const char *what;
        std::string input;
        std::string output;
    } cases[] = {
        {"two files one after the other", uuencode_tool(one, false) + uuencode_tool(two, true),
         one + two},
        {"carriage returns and line feeds", crlf(uuencode_tool(one, false)), one},
        {"base64 with carriage returns", crlf(uuencode_tool(one, true)), one},
        {"a mail message around it",
         "From: a@example.org\nSubject: x\n\nhello\n" + uuencode_tool(one, false) + "-- \nbye\n",
         one},
        {"a begin line with a one-letter name", uuencode_tool(one, false, "a"), one},
        {"a base64 line of any length", long_line, long_data},
        {"a long base64 line with a carriage return",
         crlf(long_line), long_data},
        {"the last line without its line end",
         uuencode_tool(one, false).substr(0, uuencode_tool(one, false).size() - 1), one},
    };
    for (const auto &c : cases) {
        for (size_t block : {size_t{3}, size_t{65536}}) {
            SCOPED_TRACE(std::string(c.what) + " / " + std::to_string(block));
            const decoded d = decode_uu(c.input, block);
            ASSERT_EQ(d.open_status, KOFREL_OK) << d.error;
            EXPECT_EQ(d.last_avail, 0) << d.error;
            EXPECT_TRUE(d.output == c.output) << d.output.size() << " bytes";
        }
    }
}

TEST(UuRead, DamagedTextFails) {
    const std::string text = uuencode_tool(binary(2000, 4), false);
    const std::string b64 = uuencode_tool(binary(2000, 4), true);
    // Damage after the first body line, which the bid judges.
    auto third_line = [](const std::string &s) { return s.find('\n', s.find('\n', s.find('\n') + 1) + 1) + 1; };
    const size_t body = third_line(text);
    auto with = [](std::string s, size_t at, char c) {
        s[at] = c;
        return s;
    };
    const std::string short_line = text.substr(0, body) + "M" + std::string(20, '!') + "\n" +
                                   text.substr(body);
    const struct {
        const char *what;
        std::string input;
        const char *error;
    } cases[] = {
        {"a tab in a body line", with(text, body + 10, '\t'), "Insufficient compressed data"},
        {"a byte above 0x7E", with(text, body + 10, '\x7f'), "Insufficient compressed data"},
        {"a line too short for its count", short_line, "Insufficient compressed data"},
        {"an end line that says something else",
         text.substr(0, text.rfind("end")) + "ende\n", "Insufficient compressed data"},
        {"a character no base64 has", with(b64, third_line(b64) + 5, '!'),
         "Insufficient compressed data"},
        {"no end line", text.substr(0, text.rfind("`\nend")),
         "Truncated uuencoded data: the input ended before the end line"},
        {"no base64 end line", b64.substr(0, b64.rfind("====")),
         "Truncated uuencoded data: the input ended before the end line"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const decoded d = decode_uu(c.input);
        EXPECT_TRUE(failed(d));
        EXPECT_EQ(d.error, c.error);
    }
}

TEST(UuBid, BeginLinesAndFirstBodyLines) {
    const std::string data = binary(1000, 5);
    const std::string uu = uuencode_tool(data, false);
    const std::string b64 = uuencode_tool(data, true);
    const std::string b64_short = uuencode_tool("abc", true); // "====" right after its line
    const struct {
        const char *what;
        std::string input;
        int bid;
    } cases[] = {
        {"uuencode, begin first", uu, 50},
        {"base64, begin first", b64, 50},
        {"base64 ending after one line", b64_short, 60},
        {"after a mail header", "Subject: x\n\n" + uu, 30},
        {"begin line of 11 characters", "begin 644 a\n" + uu.substr(uu.find('\n') + 1), 50},
        {"mode not octal", "begin 648 x.tar\n" + uu.substr(uu.find('\n') + 1), 0},
        {"no space after the mode", "begin 6444 x.tar\n" + uu.substr(uu.find('\n') + 1), 0},
        {"count above 45", "begin 644 x\nN" + std::string(80, 'A') + "\n`\nend\n", 0},
        {"body line too short", "begin 644 x\nM" + std::string(40, 'A') + "\n`\nend\n", 0},
        {"a tab before the begin line", "a\tb\n" + uu, 0},
        {"no line end at all", "begin 644 x.tar", 0},
        {"nothing after the begin line", "begin 644 x.tar\n", 0},
        {"a base64 body with a bad character", "begin-base64 644 x\nab!d\n====\n", 0},
        {"empty input", "", 0},
        // An encoded empty file has no body line to judge.
        {"uuencode of nothing", uuencode_tool("", false), 0},
        {"base64 of nothing", uuencode_tool("", true), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bid_on(c.input), c.bid);
    }
}

TEST(UuBid, LooksOnlySoFarForTheBeginLine) {
    const std::string uu = uuencode_tool(binary(1000, 6), false);
    std::string preamble;
    while (preamble.size() < 200 * 1024)
        preamble += "a line of text before the encoded file\n";
    const bid_result far = bid_of(preamble + uu, kofrel_read_support_compression_uu, 4096);
    EXPECT_EQ(far.bid, 0);
    EXPECT_LE(far.bytes_read, 128 * 1024 + 4096);
    // A line longer than the window is not a line the bid can judge.
    EXPECT_EQ(bid_on(std::string(200 * 1024, 'x') + "\n" + uu), 0);
    // Binary input is told by its first byte that is not text: the bid
    // reads no further, which matters on a pipe that has no more yet.
    const bid_result binary_input =
        bid_of(std::string("name\0", 5) + std::string(200 * 1024, 'x'),
               kofrel_read_support_compression_uu, 100);
    EXPECT_EQ(binary_input.bid, 0);
    EXPECT_LE(binary_input.bytes_read, 200);
    const std::string near = preamble.substr(0, preamble.rfind('\n', 100 * 1024) + 1) + uu;
    EXPECT_EQ(bid_of(near, kofrel_read_support_compression_uu, 4096).bid, 30);
    EXPECT_TRUE(decode_uu(near).output == binary(1000, 6));
}

// Text that decodes to encoded text, forty times over: the stack stops at
// its fixed depth with a message; ten levels read through.
TEST(UuRead, NestedEncodingsStopAtTheFilterDepth) {
    std::string data = "the innermost bytes";
    std::string ten;
    for (int level = 1; level <= 40; ++level) {
        data = uuencode_here(data, "level" + std::to_string(level));
        if (level == 10)
            ten = data;
    }
    const decoded shallow = decode(ten, 65536, kofrel_read_support_compression_all);
    ASSERT_EQ(shallow.open_status, KOFREL_OK) << shallow.error;
    EXPECT_EQ(shallow.depth, 10);
    EXPECT_EQ(shallow.output, "the innermost bytes");
    const decoded deep = decode(data, 65536, kofrel_read_support_compression_all);
    EXPECT_EQ(deep.open_status, KOFREL_FATAL);
    EXPECT_EQ(deep.error, "Too many nested compression filters (more than " +
                              std::to_string(KOFREL_READ_MAX_FILTER_DEPTH) + ")");
}

} // namespace
