// The xar reader: the text conversions of the table of contents, the TOC
// parser on XML text alone, and whole archives through a read handle: the
// header checks, the TOC's size and checksum, every heap encoding with its
// checksums and sizes, entry fields, hard links, extended attributes, the
// order of ids, and the refusals that keep the reader inside its archive
// (XML that reaches for entities, names that are not one component,
// parents that come later, regions outside the input, truncation, memory
// running out).
//
// Archives are built below from TOC text written in each test and heap
// bytes the builder encodes.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "kofrel.h"
#include "kofrel_read_format_test_util.h"
#include "kofrel_read_support_format_xar_private.h"

// Allocation failures on demand: operator new fails once `allocations_left`
// reaches 0 (a negative count never fails).  The library's strings use
// malloc, so only its C++ containers see the failures.
namespace {
// Shared by the whole test binary, because the operators below replace the global ones and gtest's
// own allocations count as well. The memory test therefore sets it right before calling the
// library and puts it back to -1 before any assertion. It is a plain long without locking, so it
// suits a single thread.
long allocations_left = -1;
}

void *operator new(size_t size) {
    // The count stays at 0 once it gets there, so after the first failure each later allocation
    // fails too, until a test resets it. With a budget of 2, two calls succeed and the third and
    // all after it throw.
    if (allocations_left == 0)
        throw std::bad_alloc();
    // A negative count is left alone here, so -1 does not drift and keeps meaning "no limit".
    if (allocations_left > 0)
        --allocations_left;
    // malloc(0) may return null, but operator new must give a non-null pointer even for size 0, so
    // one byte is asked for instead.
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    // Real exhaustion looks the same to the caller as a spent budget.
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is charged to the budget once.
void *operator new[](size_t size) { return operator new(size); }
// Goes through the throwing form so that both kinds draw on the same budget. The exception has to
// be caught here: leaving a noexcept function would end the program instead of giving the null
// that nothrow callers test for.
void *operator new(size_t size, const std::nothrow_t &) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](size_t size, const std::nothrow_t &tag) noexcept {
    return operator new(size, tag);
}
/* Out of line, so that the compiler does not pair a new it sees with the
 * free inside. */
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
// All the replaced forms of new get their memory from malloc, so each matching form of delete has
// to end in free. The sized forms can ignore the size, as free does not need it.
[[gnu::noinline]] void operator delete[](void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

using namespace std::string_literals;
namespace xar = kofrel::xar;

/* ---- Encoders and digests ------------------------------------------------- */

std::string zlib_encode(const std::string &data) {
    // compressBound gives the largest result deflate can produce for this input, so the single
    // compress2 call cannot run out of room. The variable is capacity going in and actual length
    // coming out, hence the resize after the call.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(out.data()), &size,
                        reinterpret_cast<const Bytef *>(data.data()),
                        static_cast<uLong>(data.size()), 6),
              Z_OK);
    out.resize(size);
    return out;
}

std::string bzip2_encode(const std::string &data) {
    // One percent plus 600 bytes is the room libbzip2 asks for to guarantee that the one-shot call
    // fits. For the 4 bytes of "tiny" that is 4 + 0 + 600 = 604; the call then lowers size to the
    // length really written.
    unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
    std::string out(size, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(data.data()),
                                       static_cast<unsigned int>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(size);
    return out;
}

// With xz set the result is an .xz stream carrying a CRC64; without it, the older .lzma format
// that lzma_alone_encoder writes. The options are filled in both cases but only the second encoder
// takes them, while the first gets preset 6 directly.
std::string lzma_encode(const std::string &data, bool xz) {
    lzma_stream s = LZMA_STREAM_INIT;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    EXPECT_EQ(xz ? lzma_easy_encoder(&s, 6, LZMA_CHECK_CRC64) : lzma_alone_encoder(&s, &options),
              LZMA_OK);
    // The extra 1024 bytes leave room for container headers and for input that does not shrink.
    // Output space must suffice up front, because lzma_code is called just once and is expected to
    // reach LZMA_STREAM_END.
    std::string out(data.size() + 1024, '\0');
    s.next_in = reinterpret_cast<const uint8_t *>(data.data());
    s.avail_in = data.size();
    s.next_out = reinterpret_cast<uint8_t *>(out.data());
    s.avail_out = out.size();
    EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(s.total_out);
    // Releases the encoder's internal state; the stream struct itself is on the stack. total_out
    // is read before this.
    lzma_end(&s);
    return out;
}

// A style that matches none of these comes back unencoded. That covers "application/octet-stream"
// and also made-up styles such as "text/unknown", which the reader is expected to treat as stored
// bytes.
std::string encode(const std::string &data, const std::string &style) {
    if (style == "application/x-gzip")
        return zlib_encode(data);
    if (style == "application/x-bzip2")
        return bzip2_encode(data);
    if (style == "application/x-xz")
        return lzma_encode(data, true);
    if (style == "application/x-lzma")
        return lzma_encode(data, false);
    return data;
}

// Returns the raw digest, for instance 20 bytes for "sha1". The TOC's own checksum is stored in
// this form in the heap, while checksums inside the XML pass through hex() first.
std::string digest_of(const std::string &algorithm, const std::string &data) {
    const EVP_MD *md = EVP_get_digestbyname(algorithm.c_str());
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), value, &length, md, nullptr), 1);
    return std::string(reinterpret_cast<char *>(value), length);
}

std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that both nibbles index within 0 to 15. A byte such as 0xff
    // held in a signed char would shift to a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Appends the low `width` bytes of the value, most significant first; higher bits are dropped. The
// value 28 with width 2 becomes the bytes 0x00 0x1c.
void put_be(std::string &s, uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        s += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Repeatable test data, the same for the same size and seed. Bytes lie between 0 and 250, and the
// i >> 7 term shifts the sequence every 128 bytes, so data delivered from a wrong offset or in the
// wrong order is likely to show up in a comparison.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 7)) % 251);
    return s;
}

/* ---- Building archives ------------------------------------------------------ */

/* Header fields that differ from the right ones. */
struct header_fields {
    // Only the stated number changes; archive_from_text writes the same fields whatever it says.
    // 28 is what those fields add up to: magic 4, size 2, version 2, compressed length 8,
    // uncompressed length 8, algorithm 4.
    int size = 28;
    int version = 1;
    // Added to the true length of the TOC text, and ignored when `uncompressed` below holds a
    // value.
    int64_t uncompressed_delta = 0;
    std::optional<uint64_t> uncompressed = std::nullopt;
    // Replaces just the number in the header. Which checksum follows the TOC, and where the first
    // region starts, still depends on the algorithm given to the builder.
    std::optional<unsigned> algorithm = std::nullopt;
};

/* Regions of the heap with their XML; the TOC text comes from the test.
 * The heap takes regions in the order of the calls, so each call is a
 * statement of its own. */
struct region_options {
    // Serves both as the XML attribute and as the choice made by encode(), so the stored bytes
    // agree with the stated style.
    std::string style = "application/octet-stream";
    // Names one algorithm for both the archived and the extracted checksum of the region.
    std::string checksum = "sha1"; /* empty: none stated */
    std::string archived_text, extracted_text; /* raw values instead of the right ones */
    // Changes only the <size> element. The length, the offset and both checksums still describe
    // the real bytes.
    int64_t size_delta = 0;                     /* added to the stated size */
    // Counts towards <length> and the archived checksum, but not towards <size> or the extracted
    // checksum, so a region with a suffix is still consistent in itself.
    std::string stored_suffix;                  /* stored after the encoded bytes */
};

// Regions are appended first, and each returns XML that already holds its final offset. That text
// is then placed in the files passed to archive(), which adds the heap as it stands at that
// moment. The TOC algorithm is fixed at construction because every offset depends on it.
class builder {
public:
    /* algorithm: 0 none, 1 SHA-1, 2 MD5 for the TOC's checksum. */
    explicit builder(unsigned algorithm = 1) : algorithm_(algorithm) {}

    // Also the heap offset of the first region, as the TOC's checksum takes up the start of the
    // heap.
    size_t checksum_size() const { return algorithm_ == 1 ? 20 : algorithm_ == 2 ? 16 : 0; }

    /* Appends a region's stored bytes; returns the elements that describe it. */
    std::string region(const std::string &data, const region_options &o = {}) {
        const std::string stored = encode(data, o.style) + o.stored_suffix;
        // Offsets count from the start of the heap, which opens with the TOC checksum that heap_
        // itself does not contain. With SHA-1 the first region is at 20, and after 6 stored bytes
        // the next one is at 26.
        const size_t offset = checksum_size() + heap_.size();
        heap_ += stored;
        std::string x = "<length>" + std::to_string(stored.size()) + "</length><offset>" +
                        std::to_string(offset) + "</offset><size>" +
                        std::to_string(static_cast<int64_t>(data.size()) + o.size_delta) +
                        "</size><encoding style=\"" + o.style + "\"/>";
        if (!o.checksum.empty()) {
            // The archived checksum covers the stored bytes, suffix included, and the extracted
            // one covers the data before encoding. An empty text means "compute it", so a test
            // cannot ask for an empty checksum value this way.
            const std::string a = o.archived_text.empty() ? hex(digest_of(o.checksum, stored))
                                                          : o.archived_text;
            const std::string e = o.extracted_text.empty() ? hex(digest_of(o.checksum, data))
                                                           : o.extracted_text;
            x += "<archived-checksum style=\"" + o.checksum + "\">" + a +
                 "</archived-checksum><extracted-checksum style=\"" + o.checksum + "\">" + e +
                 "</extracted-checksum>";
        }
        return x;
    }
    // For file contents, which sit in a <data> element. Extended attributes call region()
    // directly, because there the same elements stand straight inside <ea>.
    std::string data(const std::string &bytes, const region_options &o = {}) {
        return "<data>" + region(bytes, o) + "</data>";
    }

    std::string toc_text(const std::string &files) const {
        std::string checksum;
        // The checksum element points at heap offset 0. With algorithm 0 it is left out and the
        // first region takes that offset instead.
        if (checksum_size() > 0)
            checksum = "<checksum style=\"" + std::string(algorithm_ == 1 ? "sha1" : "md5") +
                       "\"><offset>0</offset><size>" + std::to_string(checksum_size()) +
                       "</size></checksum>";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xar><toc>" + checksum + files +
               "</toc></xar>\n";
    }

    /* The whole archive around a TOC text. */
    std::string archive_from_text(const std::string &toc, const header_fields &h = {},
                                  const std::string *stored_checksum = nullptr) const {
        // The TOC is stored as a zlib stream. The header's first length and the TOC checksum refer
        // to these compressed bytes, the second length to the text.
        const std::string compressed = zlib_encode(toc);
        std::string s = "xar!";
        put_be(s, static_cast<uint64_t>(h.size), 2);
        put_be(s, static_cast<uint64_t>(h.version), 2);
        put_be(s, compressed.size(), 8);
        // An explicit value wins over the delta. A delta of -1 wraps in unsigned arithmetic and
        // comes out as one less than the true size, as intended.
        put_be(s, h.uncompressed.value_or(toc.size() + h.uncompressed_delta), 8);
        put_be(s, h.algorithm.value_or(algorithm_), 4);
        s += compressed;
        // A given checksum is stored as it is, in place of the computed one, while the heap still
        // follows. A caller should pass as many bytes as checksum_size(), or all regions after it
        // would move away from their stated offsets.
        if (stored_checksum != nullptr)
            s += *stored_checksum;
        else if (algorithm_ == 1)
            s += digest_of("sha1", compressed);
        else if (algorithm_ == 2)
            s += digest_of("md5", compressed);
        return s + heap_;
    }
    std::string archive(const std::string &files, const header_fields &h = {}) const {
        return archive_from_text(toc_text(files), h);
    }

private:
    unsigned algorithm_;
    std::string heap_;
};

std::string file_xml(unsigned id, const std::string &name, const std::string &inner = "") {
    return "<file id=\"" + std::to_string(id) + "\"><name>" + name + "</name>" + inner +
           "</file>";
}

class reader : public format_test::memory_reader {
public:
    // The last argument makes the input non-seekable, so the reader can only move forward through
    // the heap. The tests that expect "Cannot seek." depend on it.
    explicit reader(std::string bytes, size_t block = 1 << 20)
        : memory_reader(kofrel_read_support_format_xar, std::move(bytes), block, false) {}
    std::string path() const {
        const char *p = kofrel_entry_pathname(entry);
        return p != nullptr ? p : "";
    }
    // A null from the library turns into "", so the tables of expected values use "" for an entry
    // that is not a hard link.
    std::string hardlink() const {
        const char *p = kofrel_entry_hardlink(entry);
        return p != nullptr ? p : "";
    }
    /* Every entry's path until the end or an error; the last status. */
    std::vector<std::string> paths(int &status) {
        std::vector<std::string> out;
        while ((status = next()) == KOFREL_OK || status == KOFREL_WARN)
            out.push_back(path());
        return out;
    }
};

/* ---- Text conversions ------------------------------------------------------------ */

TEST(XarText, TimesOfTheExactFormOnly) {
    // A refused text yields 0, the same as the epoch itself, so the row for 1970 cannot by itself
    // tell success from refusal. The rows for 1900 and 1899 mark the earliest year accepted. A
    // seconds value of 60 is taken and rolls over: 2016-12-31T23:59:60Z equals midnight of
    // 2017-01-01.
    struct row {
        const char *text;
        int64_t seconds;
    } rows[] = {
        {"2009-01-02T03:04:05Z", 1230865445},
        {"1970-01-01T00:00:00Z", 0},
        {"2000-02-29T12:00:00Z", 951825600},
        {"1969-12-31T23:59:59Z", -1},
        {"1900-01-01T00:00:00Z", -2208988800},
        {"2009-01-02T03:04:05", 0},   /* 19 characters */
        {"2009-01-02T03:04:05Zx", 0}, /* 21 */
        {"2009-01-02 03:04:05Z", 0},
        {"1899-12-31T23:59:59Z", 0},
        {"2009-13-01T00:00:00Z", 0},
        {"2009-01-32T00:00:00Z", 0},
        {"2009-01-01T24:00:00Z", 0},
        {"2009-01-01T00:60:00Z", 0},
        {"2016-12-31T23:59:60Z", 1483228800},
        {"2009-01-02T03:04:05+", 1230865445}, /* the zone letter is not looked at */
        {"20a9-01-02T03:04:05Z", 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(xar::parse_time(r.text), r.seconds) << r.text;
}

TEST(XarText, ChecksumsBase64AndStyles) {
    // Spaces around the digits and mixed case are accepted. The value is only 3 bytes although
    // SHA-1 has 20: the parser does not compare the length with the algorithm, and such a mismatch
    // shows later as a checksum error when data is read.
    const xar::checksum good = xar::parse_checksum(xar::digest::sha1, " 00fFa9 ");
    EXPECT_TRUE(good.well_formed);
    // The s suffix matters: the expected value begins with a NUL byte, at which a plain C string
    // would end.
    EXPECT_EQ(good.value, "\x00\xff\xa9"s);
    // In order: an odd number of digits, a bad second digit, no hex digits at all, a 0x prefix,
    // and 130 digits. The last makes 65 bytes, one more than the 64 of SHA-512, whose full 128
    // digits are accepted below.
    for (const std::string &bad : {"0"s, "0g"s, "zz"s, "0x00"s, std::string(130, 'a')})
        EXPECT_FALSE(xar::parse_checksum(xar::digest::md5, bad).well_formed) << bad;
    EXPECT_TRUE(xar::parse_checksum(xar::digest::sha512, std::string(128, 'a')).well_formed);

    EXPECT_EQ(xar::decode_base64("Zm9v"), "foo");
    EXPECT_EQ(xar::decode_base64("Zm9vYg=="), "foob");
    EXPECT_EQ(xar::decode_base64("Zm9v YmFy"), "foo"); /* stops outside the alphabet */
    // Missing "=" padding at the end is tolerated.
    EXPECT_EQ(xar::decode_base64("L2V0Yw"), "/etc");
    // A decoded NUL is kept in the string, not treated as its end. build_path can then refuse such
    // a name instead of using a shortened one.
    EXPECT_EQ(xar::decode_base64("YQBi"), "a\0b"s);

    // Styles of checksums are matched without regard to case. Unknown checksum and encoding styles
    // both map to none.
    EXPECT_EQ(xar::digest_of_style("SHA1"), xar::digest::sha1);
    EXPECT_EQ(xar::digest_of_style("Md5"), xar::digest::md5);
    EXPECT_EQ(xar::digest_of_style("sha256"), xar::digest::sha256);
    EXPECT_EQ(xar::digest_of_style("crc32"), xar::digest::none);
    EXPECT_EQ(xar::encoding_of_style("application/x-gzip"), xar::encoding::zlib);
    EXPECT_EQ(xar::encoding_of_style("application/x-lzma"), xar::encoding::lzma);
    EXPECT_EQ(xar::encoding_of_style("application/zstd"), xar::encoding::none);
}

/* ---- The TOC parser on text ------------------------------------------------------- */

struct text_source {
    std::string text;
    size_t pos = 0;
};

// The parser's input callback: copies the next piece and moves pos on by as much. pos cannot pass
// the end of the text, and once it is there the function returns 0, which signals the end of
// input.
size_t pull_text(void *context, char *buffer, size_t size) {
    auto *s = static_cast<text_source *>(context);
    const size_t n = std::min(size, s->text.size() - s->pos);
    std::memcpy(buffer, s->text.data() + s->pos, n);
    s->pos += n;
    return n;
}

xar::toc_outcome parse(const std::string &xml, xar::toc &t) {
    // 1000 stands in for the current time. A record whose XML gives no atime is expected to come
    // out with this value.
    text_source source{xml};
    return xar::parse_toc(pull_text, &source, 1000, t);
}

std::string in_toc(const std::string &files) {
    return "<?xml version=\"1.0\"?><xar><toc>" + files + "</toc></xar>";
}

// All these texts parse without error; it is build_path that refuses a record, one at a time. A
// refused parent takes its children with it, as in the "dot dot" row, where the child "x" has a
// fine name but no path.
TEST(XarToc, PathsAreBuiltFromCheckedComponentsOnly) {
    struct row {
        const char *label;
        std::string files;
        std::vector<std::string> paths; /* of every record in id order; "" refused */
    } rows[] = {
        {"nested", file_xml(1, "a", file_xml(2, "b", file_xml(3, "c"))), {"a", "a/b", "a/b/c"}},
        {"name after the child",
         "<file id=\"1\">" + file_xml(2, "b") + "<name>a</name></file>", {"a", "a/b"}},
        {"slash", file_xml(1, "a/b"), {""}},
        {"dot dot", file_xml(1, "..", file_xml(2, "x")), {"", ""}},
        {"dot", file_xml(1, "."), {""}},
        {"char reference slash", file_xml(1, "a&#47;b"), {""}},
        {"no name", "<file id=\"1\"><type>file</type></file>", {""}},
        {"empty name", file_xml(1, ""), {""}},
        {"base64 with NUL",
         "<file id=\"1\"><name enctype=\"base64\">YQBi</name></file>", {""}},
        {"base64 slash",
         "<file id=\"1\"><name enctype=\"base64\">Li4vZXRj</name></file>", {""}},
        {"parent later", file_xml(5, "dir", file_xml(4, "f")), {"", "dir"}},
        {"parent loop", file_xml(2, "a", file_xml(1, "b", file_xml(2, "c"))), {"", "a", ""}},
        {"too long", file_xml(1, std::string(xar::max_path + 1, 'n')), {""}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        xar::toc t;
        ASSERT_EQ(parse(in_toc(r.files), t).status, xar::toc_status::ok);
        ASSERT_EQ(t.by_id.size(), r.paths.size());
        // Rows list paths in id order, not document order. In "parent later" the child 4 comes
        // before its parent 5 and is refused, while "dir" passes. In "parent loop" the ids sort to
        // 1, 2, 2: "b" is refused for its later parent, the outer "a" is accepted, and the inner
        // "c" falls with "b".
        for (size_t i = 0; i < r.paths.size(); ++i) {
            const xar::path_result p = xar::build_path(t, t.by_id[i]);
            EXPECT_EQ(p.ok ? p.path : "", r.paths[i]) << i << ": " << p.reason;
            // A reason is given exactly when the path is refused.
            EXPECT_EQ(p.ok, p.reason.empty());
        }
    }
}

TEST(XarToc, RecordsTakeEveryElementAndIgnoreTheRest) {
    // The ids stand in the order 3, 1, 2, 4, 5 so that sorting is visible. Files 9 and 8 lie
    // inside unknown elements and must leave no record, and the <name> inside <whatever> must not
    // replace "dir".
    const std::string xml = in_toc(
        "<unknown><file id=\"9\"><name>hidden</name></file></unknown>"
        "<file id=\"3\"><name>c</name><type>fifo</type></file>"
        "<file id=\"1\"><name>dir</name><type>directory</type><mode>0100750</mode>"
        "<whatever><name>not this</name><file id=\"8\"/></whatever>"
        "<file id=\"2\"><name>s1</name><type>directory</type></file>"
        "<file id=\"4\"><name>s2</name><type>directory</type><uid>7</uid></file>"
        "<file id=\"5\"><name>dev</name><type>character special</type>"
        "<device><major>4</major><minor>64</minor></device><deviceno>99</deviceno>"
        "<inode>1234</inode><flags><UserNoDump/><Bogus/><SystemImmutable/></flags>"
        "<ext2><NoAtime/></ext2><user>u</user><group>g</group><gid>  20</gid>"
        "<mtime>2009-01-02T03:04:05Z</mtime><ctime>bad</ctime>"
        "<acl><access>user::rwx</access></acl>"
        "<ea id=\"2\"><name>second</name></ea><ea id=\"1\"><name>first</name></ea>"
        "<ea id=\"1\"><name>first again</name></ea></file>"
        "</file>");
    xar::toc t;
    ASSERT_EQ(parse(xml, t).status, xar::toc_status::ok);
    std::vector<uint64_t> ids;
    // by_id holds indexes into t.files, sorted by the id of the record they point to.
    for (uint32_t i : t.by_id)
        ids.push_back(t.files[i].id);
    EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    const xar::file_record &dir = t.files[t.by_id[0]];
    // The mode text is octal and includes file type bits; only the permission part of 0100750 is
    // kept, as the type comes from <type>.
    EXPECT_EQ(dir.perm, 0750u);
    // Counts the child directories s1 and s2, but not the device file that is also a child.
    EXPECT_EQ(dir.subdirs, 2u);
    // s1 states nothing beyond its name and type. s2 differs only in having a uid, and that is
    // enough to make it more than bare.
    EXPECT_TRUE(xar::is_bare_directory(t.files[t.by_id[1]]));
    EXPECT_FALSE(xar::is_bare_directory(t.files[t.by_id[3]]));
    const xar::file_record &dev = t.files[t.by_id[4]];
    EXPECT_EQ(dev.type, static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(dev.rdevmajor, 4);
    EXPECT_EQ(dev.rdevminor, 64);
    // <deviceno> is the device the file lives on and stays separate from the major and minor
    // numbers of <device>.
    EXPECT_EQ(dev.dev, 99);
    EXPECT_EQ(dev.ino, 1234);
    // Flags from <flags> and <ext2> are joined in one list in the order they appear, and the
    // unknown <Bogus/> is dropped.
    EXPECT_EQ(dev.fflags, "nodump,simmutable,noatime");
    EXPECT_EQ(dev.uname, "u");
    EXPECT_EQ(dev.gid, 20);
    EXPECT_EQ(dev.mtime, 1230865445);
    EXPECT_EQ(dev.atime, 1000); /* not given: the time of reading */
    // A time that is present but unreadable becomes 0, unlike the absent atime above, which takes
    // the time of reading.
    EXPECT_EQ(dev.ctime, 0);
    EXPECT_NE(dev.presence & xar::has_acl, 0u);
    // Attributes are sorted by id, and two with the same id keep their document order. The one
    // with id 2 comes first in the XML and last here.
    ASSERT_EQ(dev.attributes.size(), 3u);
    EXPECT_EQ(dev.attributes[0].name, "first");
    EXPECT_EQ(dev.attributes[1].name, "first again");
    EXPECT_EQ(dev.attributes[2].name, "second");
}

TEST(XarToc, HardLinkGroupsJoinTheirSource) {
    const std::string xml = in_toc(
        "<file id=\"7\"><name>src</name><type link=\"original\">file</type></file>"
        "<file id=\"8\"><name>l1</name><type link=\"7\">hardlink</type></file>"
        "<file id=\"9\"><name>l2</name><type link=\"7\">hardlink</type></file>"
        "<file id=\"10\"><name>orphan</name><type link=\"42\">hardlink</type></file>"
        "<file id=\"11\"><name>self</name><type link=\"original\">file</type></file>"
        "<file id=\"12\"><name>also self</name><type link=\"11\">file</type></file>");
    xar::toc t;
    ASSERT_EQ(parse(xml, t).status, xar::toc_status::ok);
    // The ids rise in document order and no file is nested, so f[0] is file 7 and f[5] is file 12.
    // hardlink_source is an index into this vector, not an id.
    const auto &f = t.files;
    EXPECT_EQ(f[0].nlink, 3u);
    EXPECT_EQ(f[1].nlink, 3u);
    EXPECT_EQ(f[2].nlink, 3u);
    EXPECT_EQ(f[1].hardlink_source, 0u);
    EXPECT_EQ(f[2].hardlink_source, 0u);
    // No file has id 42, so the link joins no group: its count stays 1 and it has no source.
    EXPECT_EQ(f[3].nlink, 1u);
    EXPECT_EQ(f[3].hardlink_source, xar::no_record);
    EXPECT_EQ(f[4].nlink, 2u);
    // The type text of file 12 is "file", not "hardlink". The link attribute naming id 11 is what
    // makes it a link to the record at index 4.
    EXPECT_EQ(f[5].hardlink_source, 4u);
}

TEST(XarToc, XmlThatReachesBeyondTheTocIsRefused) {
    // Each level repeats the one before ten times, so lol9 would expand to 10^9 copies of "lol",
    // about 3 GB of text from a few hundred bytes.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
        "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
        "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
        "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
        "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">]>"
        "<xar><toc><file id=\"1\"><name>&lol9;</name></file></toc></xar>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
        "<xar><toc><file id=\"1\"><name>&e;</name></file></toc></xar>";
    const std::string external_dtd =
        "<?xml version=\"1.0\"?><!DOCTYPE x SYSTEM \"file:///etc/passwd\"><xar/>";
    const std::string undeclared = in_toc(file_xml(1, "&e;"));
    // The status only has to differ from ok, so this does not depend on which stage of parsing
    // turns the text down.
    for (const std::string &xml : {laughs, external, external_dtd, undeclared}) {
        xar::toc t;
        EXPECT_NE(parse(xml, t).status, xar::toc_status::ok) << xml;
    }
    /* XInclude is not processed: the name stays empty, so it is refused. */
    xar::toc t;
    ASSERT_EQ(parse(in_toc("<file id=\"1\" xmlns:xi=\"http://www.w3.org/2001/XInclude\"><name>"
                           "<xi:include href=\"/etc/hostname\" parse=\"text\"/></name></file>"),
                    t)
                  .status,
              xar::toc_status::ok);
    EXPECT_FALSE(xar::build_path(t, 0).ok);
    // The file element is never closed, so the XML is not well formed. t still comes from the
    // parse above, but only the outcome is looked at.
    const xar::toc_outcome bad = parse("<xar><toc><file></toc></xar>", t);
    EXPECT_EQ(bad.status, xar::toc_status::xml_error);
    EXPECT_FALSE(bad.message.empty());
}

/* ---- Archives: header and TOC ----------------------------------------------------- */

TEST(XarHeader, BidNeedsMagicSizeVersionAndAKnownAlgorithm) {
    builder b;
    const std::string toc = b.toc_text(file_xml(1, "f"));
    // Each row changes one field from its right value: version 1 to 2, size 28 to 27, one below
    // the fixed fields, and algorithm to 3. The first row is the control that must be read.
    struct row {
        header_fields h;
        bool read;
    } rows[] = {
        {{}, true},
        {{.version = 2}, false},
        {{.size = 27}, false},
        {{.algorithm = 3}, false},
    };
    for (const row &r : rows) {
        reader rd(b.archive_from_text(toc, r.h));
        EXPECT_EQ(rd.next() == KOFREL_OK, r.read) << rd.error();
    }
    // The first input has the right magic but ends after 4 bytes. The second is 44 bytes long,
    // enough for a header, so there it is the magic that decides.
    for (const std::string &input : {"xar!"s, "xar?"s + std::string(40, '\0')}) {
        reader rd(input);
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
    }
}

TEST(XarHeader, TocSizeAndChecksumMustMatch) {
    builder b;
    const std::string toc = b.toc_text(file_xml(1, "f"));
    const std::string wrong_sum(20, '\x55');
    // The last row edits the TOC text. Searching the text without files gives a valid position in
    // the full one, because the checksum element comes before the files in both. The replacement
    // is also 8 characters long, so nothing shifts; it then claims 16 bytes for a SHA-1 checksum
    // of 20.
    struct row {
        const char *label;
        std::string archive;
        const char *message;
    } rows[] = {
        {"one more", b.archive_from_text(toc, {.uncompressed_delta = 1}),
         "TOC uncompressed size error"},
        {"one less", b.archive_from_text(toc, {.uncompressed_delta = -1}),
         "TOC uncompressed size error"},
        {"beyond the cap", b.archive_from_text(toc, {.uncompressed = xar::max_toc_size + 1}),
         "TOC too large"},
        {"damaged checksum", b.archive_from_text(toc, {}, &wrong_sum), "Sumcheck error"},
        {"checksum of another size",
         b.archive_from_text(b.toc_text(file_xml(1, "f")).replace(
             b.toc_text("").find("<size>20"), 8, "<size>16")),
         "Sumcheck error"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        reader rd(r.archive);
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
        EXPECT_NE(rd.error().find(r.message), std::string::npos) << rd.error();
    }
    // Without a TOC checksum the first region lies at heap offset 0, with MD5 at 16. Reading the
    // data back shows that the reader finds the region in both cases.
    for (unsigned algorithm : {0u, 2u}) {
        builder other(algorithm);
        reader rd(other.archive(file_xml(1, "f", other.data("x"))));
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.data(), "x");
        EXPECT_EQ(kofrel_format(rd.handle()), KOFREL_FORMAT_XAR);
        EXPECT_STREQ(kofrel_format_name(rd.handle()), "xar");
    }
}

TEST(XarHeader, HostileTocsFailWithAMessage) {
    builder b;
    const std::string doctype =
        "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
        "<xar><toc><file id=\"1\"><name>&e;</name></file></toc></xar>";
    for (const std::string &text : {doctype, "<xar><toc><file>"s, "not xml at all"s}) {
        reader rd(b.archive_from_text(text));
        EXPECT_EQ(rd.next(), KOFREL_FATAL);
        EXPECT_NE(rd.error().find("XML Parsing error"), std::string::npos) << rd.error();
    }
}

/* ---- Archives: data ----------------------------------------------------------------- */

TEST(XarData, EveryEncodingAndChecksumInEveryBlockSize) {
    const std::string big = pattern(100000, 1); /* more than one decoder block */
    struct row {
        const char *style;
        const char *checksum;
    } rows[] = {
        {"application/octet-stream", "sha1"}, {"application/x-gzip", "md5"},
        {"application/x-bzip2", "sha1"},      {"application/x-xz", "sha256"},
        {"application/x-lzma", "sha512"},     {"application/x-gzip", ""},
        {"text/unknown", "sha1"},
    };
    // All 14 files share one builder, and their ids rise in the order of their regions, as a
    // reader that cannot go back requires.
    builder b;
    std::string files;
    unsigned id = 1;
    for (const row &r : rows) {
        region_options o;
        o.style = r.style;
        o.checksum = r.checksum;
        files += file_xml(id, "f" + std::to_string(id), b.data(big, o));
        ++id;
        files += file_xml(id, "small" + std::to_string(id), b.data("tiny", o));
        ++id;
    }
    const std::string archive = b.archive(files);
    // Blocks of 1 and 7 bytes split the header, the compressed TOC and the encoded data at awkward
    // places; 1 MiB blocks hand over much of the archive at once.
    for (size_t block : {size_t{1}, size_t{7}, size_t{512}, size_t{1} << 20}) {
        SCOPED_TRACE(block);
        reader rd(archive, block);
        for (unsigned i = 1; i < id; ++i) {
            ASSERT_EQ(rd.next(), KOFREL_OK) << i << ": " << rd.error();
            // Two files are added per row starting from id 1, so odd ids hold the large data and
            // even ids "tiny".
            EXPECT_EQ(rd.data(), i % 2 == 1 ? big : "tiny") << i;
            // 0 means that the data ended normally, with sizes and checksums accepted.
            EXPECT_EQ(rd.last_data_status, 0) << i << ": " << rd.error();
        }
        EXPECT_EQ(rd.next(), KOFREL_EOF) << rd.error();
    }
}

TEST(XarData, SizesAndChecksumsAreCheckedAfterTheLastBlock) {
    const std::string text = pattern(5000, 2);
    region_options less, more, archived, extracted, short_sum, long_sum, trailing;
    less.style = more.style = archived.style = extracted.style = "application/x-gzip";
    // For 5000 bytes of text this states 5001, and the -1 below states 4999.
    less.size_delta = 1;  /* decodes to one byte less than stated */
    more.size_delta = -1; /* one byte more */
    archived.archived_text = std::string(40, '0');
    extracted.extracted_text = std::string(40, '0');
    // The 32 digits are the first 16 bytes of the right digest, and the next line adds a 21st byte
    // to it. Both agree with the real value as far as they can be compared, so the length itself
    // must be checked.
    short_sum.extracted_text = hex(digest_of("sha1", text)).substr(0, 32);
    long_sum.extracted_text = hex(digest_of("sha1", text)) + "00";
    trailing.style = "application/x-bzip2";
    // The length and the archived checksum both include this tail, so nothing contradicts it. The
    // reader has to stop at the end of the bzip2 stream and still pass over the rest to reach the
    // next file.
    trailing.stored_suffix = "junk after the stream";
    struct row {
        const char *label;
        region_options o;
        const char *message; /* null: reads */
    } rows[] = {
        {"decodes to less", less, "Decompressed size error"},
        {"decodes to more", more, "Decompressed size error"},
        {"archived checksum", archived, "Sumcheck error"},
        {"extracted checksum", extracted, "Sumcheck error"},
        {"value too short for SHA-1", short_sum, "Sumcheck error"},
        {"value too long for SHA-1", long_sum, "Sumcheck error"},
        {"stored bytes after the stream", trailing, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        builder b;
        const std::string first = file_xml(1, "f", b.data(text, r.o));
        const std::string archive = b.archive(first + file_xml(2, "next", b.data("n")));
        reader rd(archive, 333);
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        const std::string got = rd.data();
        if (r.message == nullptr) {
            EXPECT_EQ(got, text);
            EXPECT_EQ(rd.last_data_status, 0) << rd.error();
            ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
            EXPECT_EQ(rd.data(), "n");
            continue;
        }
        EXPECT_EQ(rd.last_data_status, KOFREL_FATAL);
        EXPECT_NE(rd.error().find(r.message), std::string::npos) << rd.error();
        // Bytes may be handed out before the failure is noticed, since the checks come at the end,
        // but not more than the real content.
        EXPECT_LE(got.size(), text.size());
        /* Listing passes over the data unchecked. */
        reader list(archive, 333);
        // Moves to the second header without asking for the first file's data, so the damage in it
        // goes unnoticed.
        ASSERT_EQ(list.next(), KOFREL_OK);
        ASSERT_EQ(list.next(), KOFREL_OK) << list.error();
        EXPECT_EQ(list.path(), "next");
        EXPECT_EQ(list.data(), "n");
    }
}

TEST(XarData, IdsGiveTheOrderAndTheHeapIsReadForwardOnly) {
    builder b;
    // The order of these statements sets the heap: with the 20-byte TOC checksum first, "second"
    // is at 20, "first" at 26 and "third" at 31. Entries come by id, so after reading "first" the
    // reader stands at 31, past the data of b but right at that of c.
    const std::string two = b.data("second");
    const std::string one = b.data("first");
    const std::string three = b.data("third");
    reader rd(b.archive(file_xml(3, "c", three) + file_xml(1, "a", one) + file_xml(2, "b", two)));
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    EXPECT_EQ(rd.path(), "a");
    EXPECT_EQ(rd.data(), "first");
    /* b's data lies before a's. */
    ASSERT_EQ(rd.next(), KOFREL_FAILED);
    // The failure concerns this entry alone: its path is still filled in, and the next call goes
    // on to c.
    EXPECT_EQ(rd.error(), "Cannot seek.");
    EXPECT_EQ(rd.path(), "b");
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    EXPECT_EQ(rd.path(), "c");
    EXPECT_EQ(rd.data(), "third");
    EXPECT_EQ(rd.next(), KOFREL_EOF);
}

TEST(XarData, RegionsOutsideTheInputFail) {
    const std::string far = "<data><length>5</length><offset>1000000</offset><size>5</size></data>";
    // The offset is 2^63 - 1, the largest signed 64-bit value, so adding the position of the heap
    // to it would overflow.
    const std::string huge =
        "<data><length>5</length><offset>9223372036854775807</offset><size>5</size></data>";
    // This length is larger than 2^64, about 1.8 * 10^19, so it fits in no 64-bit integer.
    const std::string endless =
        "<data><length>99999999999999999999</length><offset>0</offset><size>5</size></data>";
    for (const std::string &data : {far, huge, endless}) {
        builder b;
        reader rd(b.archive(file_xml(1, "f", data)));
        // Whether the header or the first read of data reports the failure is left open; one of
        // them must.
        int r = rd.next();
        if (r == KOFREL_OK) {
            rd.data();
            r = static_cast<int>(rd.last_data_status);
        }
        EXPECT_EQ(r, KOFREL_FATAL) << data;
        EXPECT_FALSE(rd.error().empty());
    }
}

TEST(XarData, EveryCutOfAnArchiveFails) {
    builder b;
    region_options gz;
    gz.style = "application/x-gzip";
    const std::string first = file_xml(2, "f", b.data(pattern(3000, 3), gz));
    const std::string archive =
        b.archive(file_xml(1, "d", "<type>directory</type><mode>0755</mode>" + first) +
                  file_xml(3, "g", b.data("last bytes")));
    // Runs from the empty input up to an archive that lacks just its last byte, so each field, the
    // TOC, the checksum and both regions get cut at each possible place.
    for (size_t cut = 0; cut < archive.size(); ++cut) {
        reader rd(archive.substr(0, cut), 100);
        int r;
        // Data is read for each entry, because a cut inside a region may only show there. The loop
        // ends at the first failed read or at any status other than OK.
        while ((r = rd.next()) == KOFREL_OK) {
            rd.data();
            if (rd.last_data_status < 0)
                break;
        }
        const bool failed = r == KOFREL_FATAL || rd.last_data_status == KOFREL_FATAL;
        EXPECT_TRUE(failed) << "cut " << cut << ": " << r;
    }
}

/* ---- Archives: entries ---------------------------------------------------------------- */

TEST(XarEntries, FieldsModesAndLinks) {
    builder b;
    // The regions are made in separate statements since the operands of + may be evaluated in any
    // order. Here the heap order matches the ids 4, 5 and 7 of the files that use them.
    const std::string plain = b.data("p");
    const std::string setuid = b.data("s");
    const std::string linked = b.data("linked");
    const std::string files =
        file_xml(1, "dir",
                 "<type>directory</type><user>alice</user><uid>501</uid><group>staff</group>"
                 "<gid>20</gid><mtime>2009-01-02T03:04:05Z</mtime>" +
                     file_xml(2, "sub1", "<type>directory</type><mode>0700</mode>") +
                     file_xml(3, "sub2", "<type>directory</type><mode>0711</mode>") +
                     file_xml(4, "plain", plain)) +
        file_xml(5, "setuid", "<mode>0104755</mode>" + setuid) +
        file_xml(6, "all bits", "<mode>177777</mode>") +
        file_xml(7, "src", "<type link=\"original\">file</type>" + linked) +
        file_xml(8, "l1", "<type link=\"7\">hardlink</type>") +
        file_xml(9, "l2", "<type link=\"7\">hardlink</type>") +
        file_xml(10, "sym", "<type>symlink</type><link>dir/plain</link>") +
        file_xml(11, "tty", "<type>character special</type><device><major>4</major>"
                            "<minor>1</minor></device>") +
        "<file id=\"12\"><name enctype=\"base64\">Zm9v</name></file>" +
        file_xml(13, "bare", "<type>directory</type>") +
        file_xml(14, "flagged", "<flags><UserNoDump/></flags><inode>77</inode>"
                                "<deviceno>3</deviceno>");
    // File 13, "bare", has no row because a directory with only a name and a type is not returned
    // as an entry. A directory's link count is 2 plus its child directories, 4 for "dir". Without
    // a stated mode directories get 0755 and the others 0644, and 177777 is cut to 07777 with the
    // type taken from elsewhere.
    struct expect {
        const char *path;
        mode_t mode;
        unsigned nlink;
        const char *hardlink;
    } rows[] = {
        {"dir", S_IFDIR | 0755, 4, ""},       {"dir/sub1", S_IFDIR | 0700, 2, ""},
        {"dir/sub2", S_IFDIR | 0711, 2, ""},   {"dir/plain", S_IFREG | 0644, 1, ""},
        {"setuid", S_IFREG | 04755, 1, ""},    {"all bits", S_IFREG | 07777, 1, ""},
        {"src", S_IFREG | 0644, 3, ""},        {"l1", S_IFREG | 0644, 3, "src"},
        {"l2", S_IFREG | 0644, 3, "src"},      {"sym", S_IFLNK | 0644, 1, ""},
        {"tty", S_IFCHR | 0644, 1, ""},        {"foo", S_IFREG | 0644, 1, ""},
        {"flagged", S_IFREG | 0644, 1, ""},
    };
    reader rd(b.archive(files));
    for (const expect &e : rows) {
        SCOPED_TRACE(e.path);
        ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
        EXPECT_EQ(rd.path(), e.path);
        EXPECT_EQ(kofrel_entry_mode(rd.entry), e.mode);
        EXPECT_EQ(kofrel_entry_nlink(rd.entry), e.nlink);
        EXPECT_EQ(rd.hardlink(), e.hardlink);
    }
    EXPECT_EQ(rd.next(), KOFREL_EOF);

    reader again(b.archive(files));
    ASSERT_EQ(again.next(), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_uname(again.entry), "alice");
    EXPECT_STREQ(kofrel_entry_gname(again.entry), "staff");
    EXPECT_EQ(kofrel_entry_uid(again.entry), 501);
    EXPECT_EQ(kofrel_entry_gid(again.entry), 20);
    EXPECT_EQ(kofrel_entry_mtime(again.entry), 1230865445);
    EXPECT_FALSE(kofrel_entry_ctime_is_set(again.entry));
    // One header has been read already, so nine more arrive at the tenth entry, "sym". The
    // following calls step to "tty", then over "foo" to "flagged".
    for (int i = 0; i < 9; ++i)
        ASSERT_EQ(again.next(), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_symlink(again.entry), "dir/plain");
    EXPECT_EQ(kofrel_entry_size(again.entry), 0);
    ASSERT_EQ(again.next(), KOFREL_OK);
    EXPECT_EQ(kofrel_entry_rdevmajor(again.entry), 4u);
    EXPECT_EQ(kofrel_entry_rdevminor(again.entry), 1u);
    ASSERT_EQ(again.next(), KOFREL_OK);
    ASSERT_EQ(again.next(), KOFREL_OK);
    EXPECT_STREQ(kofrel_entry_fflags_text(again.entry), "nodump");
    EXPECT_EQ(kofrel_entry_ino64(again.entry), 77);
    EXPECT_EQ(kofrel_entry_dev(again.entry), 3u);
}

TEST(XarEntries, RefusedRecordsAreSkippedWithAWarning) {
    builder b;
    const std::string inside = file_xml(2, "inside", b.data("x"));
    // The refused records come in three pairs: 1 and 2, 4 and 5, 7 and 8. Skipped records are
    // reported together with the next entry that can be returned, which explains a warning on
    // "good" and another on "late parent".
    const std::string files =
        file_xml(1, "..", inside) + file_xml(3, "good", b.data("g")) +
        "<file id=\"4\"><name enctype=\"base64\">Li4vZXNjYXBl</name></file>" +
        file_xml(6, "late parent", file_xml(5, "child")) +
        file_xml(7, "bad/src", "<type link=\"original\">file</type>") +
        file_xml(8, "link", "<type link=\"7\">hardlink</type>");
    reader rd(b.archive(files));
    ASSERT_EQ(rd.next(), KOFREL_WARN);
    EXPECT_EQ(rd.path(), "good");
    EXPECT_EQ(rd.data(), "g");
    EXPECT_NE(rd.error().find("Skipping 2 files"), std::string::npos) << rd.error();
    EXPECT_NE(rd.error().find("\"..\""), std::string::npos) << rd.error();
    ASSERT_EQ(rd.next(), KOFREL_WARN) << rd.error();
    EXPECT_EQ(rd.path(), "late parent");
    EXPECT_NE(rd.error().find("Skipping 2 files, first file 4"), std::string::npos)
        << rd.error();
    /* The refused source takes its link with it; nothing follows. */
    EXPECT_EQ(rd.next(), KOFREL_FATAL);
    EXPECT_NE(rd.error().find("Skipping 2 files, first file 7"), std::string::npos)
        << rd.error();
}

TEST(XarEntries, ExtendedAttributesInIdOrder) {
    region_options bz, bad;
    bz.style = "application/x-bzip2";
    bad.extracted_text = std::string(40, 'f');
    const std::string big = pattern(70000, 4);
    /* The values of ids 1 and 2 in the heap in the order given. */
    const auto archive = [&](bool small_first) {
        builder b;
        std::string small, large;
        // Only the place in the heap changes, not the ids. Attributes are read in id order, so
        // with the large value stored first the reader takes id 1 from behind it and can no longer
        // go back for id 2.
        if (small_first) {
            small = b.region("v");
            large = b.region(big, bz);
        } else {
            large = b.region(big, bz);
            small = b.region("v");
        }
        // Made after both attribute values, because the reader needs the attributes for the header
        // and the file's data only later.
        const std::string data = b.data("data");
        const std::string damaged = b.region("v", bad);
        return b.archive(
            file_xml(1, "f",
                     "<ea id=\"2\"><name>user.big</name>" + large + "</ea><ea id=\"1\"><name>"
                     "user.small</name>" + small + "</ea><ea id=\"3\"><name>user.empty</name>"
                     "</ea>" + data) +
            file_xml(2, "bad", "<ea id=\"1\"><name>user.x</name>" + damaged + "</ea>"));
    };
    reader behind(archive(false), 4096);
    ASSERT_EQ(behind.next(), KOFREL_FAILED) << behind.error();
    EXPECT_EQ(behind.error(), "Cannot seek.");

    reader rd(archive(true), 4096);
    ASSERT_EQ(rd.next(), KOFREL_OK) << rd.error();
    // The count includes user.empty, which has no region at all and is returned with an empty
    // value.
    ASSERT_EQ(kofrel_entry_xattr_reset(rd.entry), 3);
    const char *name;
    const void *value;
    size_t size;
    std::vector<std::pair<std::string, std::string>> got;
    while (kofrel_entry_xattr_next(rd.entry, &name, &value, &size) == KOFREL_OK)
        got.emplace_back(name, std::string(static_cast<const char *>(value), size));
    const std::map<std::string, std::string> expected = {
        {"user.small", "v"}, {"user.big", big}, {"user.empty", ""}};
    const std::map<std::string, std::string> values(got.begin(), got.end());
    // Compared as a plain condition, so that a mismatch does not print the 70000-byte value.
    EXPECT_TRUE(values == expected);
    EXPECT_EQ(rd.data(), "data");
    // The attribute's value is read and checked while the header is prepared, so its wrong
    // checksum fails next() itself and not a later read of data.
    EXPECT_EQ(rd.next(), KOFREL_FATAL);
    EXPECT_EQ(rd.error(), "Sumcheck error");
}

TEST(XarEntries, AnAttributeTooLargeIsLeftOut) {
    builder b;
    region_options huge;
    // States a size of 1000000002 for 3 stored bytes. The stated size alone has the attribute left
    // out with a warning, and the entry and its data remain readable.
    huge.size_delta = 999999999;
    const std::string value = b.region("abc", huge);
    const std::string files =
        file_xml(1, "f", "<ea id=\"1\"><name>user.huge</name>" + value + "</ea>" + b.data("d"));
    reader rd(b.archive(files));
    ASSERT_EQ(rd.next(), KOFREL_WARN);
    EXPECT_NE(rd.error().find("too large"), std::string::npos) << rd.error();
    EXPECT_EQ(kofrel_entry_xattr_count(rd.entry), 0);
    EXPECT_EQ(rd.data(), "d");
}

/* ---- Memory ------------------------------------------------------------------------------ */

TEST(XarMemory, RunningOutIsFatalWithAMessage) {
    builder b;
    region_options gz;
    gz.style = "application/x-gzip";
    // The attribute and the data are both compressed, so a single entry takes the run through TOC
    // parsing, attribute decoding and data decoding.
    const std::string value = b.region("value", gz);
    const std::string data = b.data(pattern(2000, 5), gz);
    const std::string archive = b.archive(
        file_xml(1, "d",
                 "<type>directory</type>" +
                     file_xml(2, "f", "<ea id=\"1\"><name>user.a</name>" + value + "</ea>" + data)) +
        file_xml(3, "l", "<type link=\"2\">hardlink</type>"));
    int failures = 0;
    // Each budget moves the failure one allocation further on, from the very first one to runs
    // that complete.
    for (long budget = 0; budget < 400; ++budget) {
        // Built before the budget is set, so the allocations for the handle and the copy of the
        // archive are not counted.
        reader rd(archive);
        char buffer[512];
        allocations_left = budget;
        kofrel_entry *entry = nullptr;
        int r = KOFREL_OK;
        ssize_t n = 0;
        try {
            r = kofrel_read_next_header(rd.handle(), &entry);
            while (r == KOFREL_OK &&
                   (n = kofrel_read_data(rd.handle(), buffer, sizeof buffer)) > 0) {
            }
        } catch (const std::bad_alloc &) {
            // The limit is lifted before the message is built, as gtest allocates for it and would
            // throw again. An exception must not leave the library, whose callers expect status
            // codes.
            allocations_left = -1;
            ADD_FAILURE() << "std::bad_alloc left the library at budget " << budget;
            continue;
        }
        allocations_left = -1;
        // Folds a failed read of data into the same status, so that both stages are judged alike
        // below.
        if (n < 0)
            r = static_cast<int>(n);
        if (r == KOFREL_OK) {
            EXPECT_STREQ(kofrel_entry_pathname(entry), "d/f"); /* d is a bare directory */
            continue;
        }
        ++failures;
        EXPECT_EQ(r, KOFREL_FATAL) << budget;
        EXPECT_EQ(rd.error_number(), ENOMEM) << budget << ": " << rd.error();
    }
    // Guards against passing without testing anything: if the library's allocations did not reach
    // the counting operators, no budget would fail and the checks above would not run.
    EXPECT_GT(failures, 10);
}

} // namespace
