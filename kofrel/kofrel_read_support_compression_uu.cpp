/*
 * The uudecode read filter: finds the "begin" line of a uuencoded or
 * base64-encoded file in text (a mail message, say) and hands out the
 * decoded bytes, so that an archive sent as text reads directly.  Files
 * that follow one another in the text are joined.
 *
 * Input is text: printable ASCII, line feeds and carriage returns.  The
 * bid looks at most 128 KiB ahead for the begin line and the first body
 * line.  The reader decodes line by line straight from the blocks of the
 * stage below; only a line that spans two blocks is gathered, and a line
 * longer than the gathering buffer is decoded in pieces, so that memory
 * stays bounded whatever the input.  A character that is not text, a body
 * line that is not what the encoding allows, and input that ends before
 * the file's end line are errors.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "kofrel_read_private.h"

namespace {

constexpr std::string_view UU_BEGIN = "begin ";
constexpr std::string_view BASE64_BEGIN = "begin-base64 ";
/* The keyword, a mode of three octal digits, a space and a name. */
constexpr size_t UU_BEGIN_MIN = 11;
constexpr size_t BASE64_BEGIN_MIN = 18;
constexpr std::string_view UU_END = "end";
constexpr std::string_view BASE64_END = "===";
constexpr std::string_view BASE64_END_BID = "====";

/* A uuencoded line holds at most this many bytes by its count character
 * when the bid judges it (45, as every encoder writes them). */
constexpr unsigned UU_BID_MAX_COUNT = 45;
/* The most a count character can say. */
constexpr size_t UU_MAX_LINE_BYTES = 63;

constexpr int BID_FIRST_LINE_BONUS = 20;
constexpr int BID_UU_BODY = 30;
constexpr int BID_BASE64_BODY = 30;
constexpr int BID_BASE64_ENDED = 40;

/* How far the bid looks ahead, and how it extends its look. */
constexpr size_t BID_LOOKAHEAD_LIMIT = 128 * 1024;
constexpr size_t BID_LOOKAHEAD_STEP = 160;

/* Lines are gathered up to this length; longer ones go in pieces. */
constexpr size_t LINE_PIECE = 8192;
constexpr size_t OUTPUT_BLOCK_SIZE = 65536;

/* ---- Characters ------------------------------------------------------------ */

constexpr bool is_text(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r'; }

constexpr bool is_uu(unsigned char c) { return c >= 0x20 && c <= 0x60; }
constexpr unsigned uu_value(unsigned char c) { return (c - 0x20u) & 0x3Fu; }

constexpr int8_t NOT_BASE64 = -1;
constexpr int8_t BASE64_PAD = -2; /* "=" */
constexpr auto base64_values = [] {
    std::array<int8_t, 256> v{};
    v.fill(NOT_BASE64);
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    v['='] = BASE64_PAD;
    return v;
}();
constexpr bool is_base64(unsigned char c) { return base64_values[c] != NOT_BASE64; }

bool all_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return is_text(static_cast<unsigned char>(c)); });
}

/* A line without its line end: "\n", or "\r\n". */
std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool starts_with_line_end(std::string_view s) {
    return s.starts_with('\n') || s.starts_with("\r\n");
}

enum class encoding { none, uu, base64 };

/* The begin line of a file: the keyword, three octal digits and a space
 * right after it, and at least a one-letter name. */
encoding begin_line(std::string_view line) {
    auto octal_mode_at = [&](size_t at) {
        return line.size() > at + 3 && std::all_of(line.begin() + static_cast<ptrdiff_t>(at),
                                                    line.begin() + static_cast<ptrdiff_t>(at + 3),
                                                    [](char c) { return c >= '0' && c <= '7'; }) &&
               line[at + 3] == ' ';
    };
    if (line.starts_with(UU_BEGIN) && line.size() >= UU_BEGIN_MIN && octal_mode_at(UU_BEGIN.size()))
        return encoding::uu;
    if (line.starts_with(BASE64_BEGIN) && line.size() >= BASE64_BEGIN_MIN &&
        octal_mode_at(BASE64_BEGIN.size()))
        return encoding::base64;
    return encoding::none;
}

/* The characters that encode n bytes of a uuencoded line: four for each
 * three, two or three for the last one or two. */
constexpr size_t uu_chars_for(size_t n) { return n + (n + 2) / 3; }

/* ---- Bid ------------------------------------------------------------------- */

/* The bid's window on the stage below: grows as lines need it, up to the
 * limit, and knows when the input has ended inside it. */
class bid_window {
public:
    explicit bid_window(kofrel_read_filter *below) : below_(below) {}

    /* The line that starts at `at`, its line end included, or an empty view
     * when none is complete within the window or the input, or when a
     * byte that is not text comes first: binary input is told at once,
     * without waiting for more of it (from a pipe, say). */
    std::string_view line_at(size_t at) {
        size_t scanned = at;
        for (;;) {
            for (; scanned < have_; ++scanned) {
                const auto c = static_cast<unsigned char>(bytes_[scanned]);
                if (c == '\n')
                    return {bytes_ + at, scanned + 1 - at};
                if (!is_text(c))
                    return {};
            }
            if (!grow())
                return {};
        }
    }

    /* The bytes from `at` on in the window, at least `n` of them if the
     * input has them. */
    std::string_view bytes_at(size_t at, size_t n) {
        while (have_ < at + n && grow()) {
        }
        return at <= have_ ? std::string_view(bytes_ + at, have_ - at) : std::string_view();
    }

    /* The window has reached its limit. */
    bool full() const { return have_ >= BID_LOOKAHEAD_LIMIT; }

private:
    /* Looks further ahead; false when the input or the limit ends it. */
    bool grow() {
        if (ended_ || have_ >= BID_LOOKAHEAD_LIMIT)
            return false;
        const size_t want =
            std::min(BID_LOOKAHEAD_LIMIT, have_ + std::max(BID_LOOKAHEAD_STEP, have_));
        ssize_t avail = 0;
        const void *p = kofrel::read_filter_ahead(below_, want, &avail);
        if (p == nullptr && avail >= 0) {
            /* The input ends before `want`: everything left sits in one
             * buffer now, and the smallest new request returns all of it. */
            p = kofrel::read_filter_ahead(below_, have_ + 1, &avail);
        }
        if (p == nullptr || static_cast<size_t>(avail) <= have_) {
            ended_ = true;
            return false;
        }
        ended_ = static_cast<size_t>(avail) < want;
        bytes_ = static_cast<const char *>(p);
        have_ = std::min(static_cast<size_t>(avail), BID_LOOKAHEAD_LIMIT);
        return true;
    }

    kofrel_read_filter *below_;
    const char *bytes_ = "";
    size_t have_ = 0;
    bool ended_ = false;
};

/* The first body line of a uuencoded file: a count of at most 45 and the
 * characters for it (a line may carry one more, a checksum or padding). */
bool plausible_uu_line(std::string_view line) {
    if (line.empty() || !is_uu(static_cast<unsigned char>(line[0])))
        return false;
    const unsigned n = uu_value(static_cast<unsigned char>(line[0]));
    if (n > UU_BID_MAX_COUNT)
        return false;
    const std::string_view body = line.substr(1);
    const size_t needed = uu_chars_for(n);
    if (body.size() < needed)
        return false;
    return std::all_of(body.begin(), body.begin() + static_cast<ptrdiff_t>(needed),
                       [](char c) { return is_uu(static_cast<unsigned char>(c)); });
}

int uu_bid(kofrel_read_filter_bidder *, kofrel_read_filter *below) {
    bid_window window(below);
    if (window.bytes_at(0, 1).empty())
        return 0;
    int bonus = BID_FIRST_LINE_BONUS;
    size_t at = 0;
    encoding kind = encoding::none;
    for (;;) {
        const std::string_view line = window.line_at(at);
        if (line.empty() || !all_text(line))
            return 0;
        at += line.size();
        kind = begin_line(strip_line_end(line));
        if (kind != encoding::none)
            break;
        bonus = 0;
    }
    std::string_view line = window.line_at(at);
    if (line.empty()) {
        /* A base64 line longer than the window counts by what it shows. */
        const std::string_view shown = window.bytes_at(at, 1);
        return kind == encoding::base64 && window.full() && !shown.empty() &&
                       std::all_of(shown.begin(), shown.end(),
                                   [](char c) { return is_base64(static_cast<unsigned char>(c)); })
                   ? bonus + BID_BASE64_BODY
                   : 0;
    }
    if (!all_text(line))
        return 0;
    const size_t next = at + line.size();
    line = strip_line_end(line);
    if (kind == encoding::uu) {
        if (!plausible_uu_line(line))
            return 0;
        const std::string_view more = window.bytes_at(next, 1);
        return !more.empty() && is_uu(static_cast<unsigned char>(more[0])) ? bonus + BID_UU_BODY
                                                                           : 0;
    }
    if (!std::all_of(line.begin(), line.end(),
                     [](char c) { return is_base64(static_cast<unsigned char>(c)); }))
        return 0;
    const std::string_view more = window.bytes_at(next, BASE64_END_BID.size() + 2);
    if (more.starts_with(BASE64_END_BID) && starts_with_line_end(more.substr(BASE64_END_BID.size())))
        return bonus + BID_BASE64_ENDED;
    return !more.empty() && is_base64(static_cast<unsigned char>(more[0])) ? bonus + BID_BASE64_BODY
                                                                           : 0;
}

/* ---- Reader ---------------------------------------------------------------- */

enum class uu_mode {
    looking_for_begin, /* lines before a begin line, or after a file's end */
    uu_body,           /* uuencoded lines, until one with a count of 0 */
    uu_end_line,       /* the "end" line after that */
    base64_body,       /* base64 lines, until one that starts "===" */
};

/* What is left to do with the rest of a line whose start has been dealt
 * with (a line longer than one piece). */
enum class line_rest {
    none,          /* the line starts with the next piece */
    skip,          /* nothing: the line's meaning is settled */
    decode_base64, /* more base64 characters */
};

struct uu_reader final : kofrel_state {
    uu_mode mode = uu_mode::looking_for_begin;
    /* A line that did not end in the block it began in: its bytes so far,
     * at most a piece. */
    std::string line;
    line_rest rest = line_rest::none;
    bool end_of_input = false;
    kofrel_held_failure failure;
    std::unique_ptr<unsigned char[]> block;
    size_t produced = 0;
};

int bad_line(kofrel_read *a) {
    kofrel_set_error(a, KOFREL_ERRNO_MISC, "Insufficient compressed data");
    return KOFREL_FATAL;
}

/* A uuencoded body line: its count, then four characters for each three
 * bytes.  A count of 0 ends the file. */
int decode_uu_line(kofrel_read *a, uu_reader &s, std::string_view line) {
    if (line.empty() || !is_uu(static_cast<unsigned char>(line[0])))
        return bad_line(a);
    const size_t n = uu_value(static_cast<unsigned char>(line[0]));
    if (n == 0) {
        s.mode = uu_mode::uu_end_line;
        return KOFREL_OK;
    }
    const std::string_view chars = line.substr(1);
    if (chars.size() < uu_chars_for(n) ||
        !std::all_of(chars.begin(), chars.begin() + static_cast<ptrdiff_t>(uu_chars_for(n)),
                     [](char c) { return is_uu(static_cast<unsigned char>(c)); }))
        return bad_line(a);
    unsigned char *out = s.block.get() + s.produced;
    auto v = [&](size_t i) { return i < chars.size() ? uu_value(static_cast<unsigned char>(chars[i])) : 0u; };
    for (size_t i = 0, o = 0; o < n; i += 4) {
        const unsigned group = v(i) << 18 | v(i + 1) << 12 | v(i + 2) << 6 | v(i + 3);
        for (int shift = 16; shift >= 0 && o < n; shift -= 8)
            out[o++] = static_cast<unsigned char>(group >> shift);
    }
    s.produced += n;
    return KOFREL_OK;
}

/* Base64 characters, four for three bytes; "=" ends the line's data.
 * Decodes whole groups, and the last partial group when the line ends;
 * returns the characters used, or -1 at one that is not base64. */
ssize_t decode_base64(uu_reader &s, std::string_view chars, bool line_ends) {
    unsigned char *out = s.block.get() + s.produced;
    size_t o = 0, i = 0;
    const size_t whole = line_ends ? chars.size() : chars.size() / 4 * 4;
    for (; i < whole; i += 4) {
        unsigned group = 0;
        size_t digits = 0;
        for (; digits < 4 && i + digits < whole; ++digits) {
            const int8_t d = base64_values[static_cast<unsigned char>(chars[i + digits])];
            if (d == NOT_BASE64)
                return -1;
            if (d == BASE64_PAD)
                break;
            group |= static_cast<unsigned>(d) << (18 - 6 * digits);
        }
        for (size_t b = 0; b + 1 < digits; ++b)
            out[o++] = static_cast<unsigned char>(group >> (16 - 8 * b));
        if (digits < 4) {
            s.rest = line_rest::skip; /* padding: the line's data ends */
            i = chars.size();
            break;
        }
    }
    s.produced += o;
    return static_cast<ssize_t>(std::min(i, chars.size()));
}

/* Deals with the start of a line (or the whole of it), by mode. */
int start_line(kofrel_read *a, uu_reader &s, std::string_view line, bool line_ends) {
    switch (s.mode) {
    case uu_mode::looking_for_begin:
        switch (begin_line(line)) {
        case encoding::uu: s.mode = uu_mode::uu_body; break;
        case encoding::base64: s.mode = uu_mode::base64_body; break;
        case encoding::none: break;
        }
        s.rest = line_rest::skip;
        return KOFREL_OK;
    case uu_mode::uu_body:
        s.rest = line_rest::skip; /* what follows the count's characters */
        return decode_uu_line(a, s, line);
    case uu_mode::uu_end_line:
        if (!line_ends || line != UU_END)
            return bad_line(a);
        s.mode = uu_mode::looking_for_begin;
        return KOFREL_OK;
    case uu_mode::base64_body:
        if (line.starts_with(BASE64_END)) {
            s.mode = uu_mode::looking_for_begin;
            s.rest = line_rest::skip;
            return KOFREL_OK;
        }
        s.rest = line_rest::decode_base64;
        return KOFREL_OK;
    }
    return KOFREL_OK;
}

/*
 * Takes the next piece of the current line (no line end in it; `line_ends`
 * when the line ends right after it).  The piece is gathered with what the
 * line had so far; a line that ends, or a piece that fills the buffer, is
 * dealt with.
 */
int take_piece(kofrel_read *a, uu_reader &s, std::string_view piece, bool line_ends) {
    if (!all_text(piece))
        return bad_line(a);
    if (s.rest == line_rest::skip) { /* the line's meaning is settled */
        if (line_ends) {
            s.line.clear();
            s.rest = line_rest::none;
        }
        return KOFREL_OK;
    }
    std::string_view text = piece;
    if (!s.line.empty() || !line_ends) {
        s.line.append(piece);
        text = s.line;
        if (!line_ends && s.line.size() < LINE_PIECE)
            return KOFREL_OK; /* wait for the rest of the line */
    }
    if (line_ends)
        text = strip_line_end(text);
    int r = KOFREL_OK;
    if (s.rest == line_rest::none)
        r = start_line(a, s, text, line_ends);
    if (r == KOFREL_OK && s.rest == line_rest::decode_base64) {
        /* A carriage return may be the first half of the line end. */
        std::string_view chars = text;
        if (!line_ends && chars.ends_with('\r'))
            chars.remove_suffix(1);
        const ssize_t used = decode_base64(s, chars, line_ends);
        if (used < 0)
            r = bad_line(a);
        else
            text.remove_prefix(static_cast<size_t>(used));
    } else {
        text = {};
    }
    if (line_ends) {
        s.line.clear();
        s.rest = line_rest::none;
    } else {
        s.line.assign(text); /* base64 characters short of a group */
    }
    return r;
}

/* The most that taking `n` more bytes of the current line can produce. */
size_t output_bound(const uu_reader &s, size_t n) {
    switch (s.mode) {
    case uu_mode::uu_body: return UU_MAX_LINE_BYTES;
    case uu_mode::base64_body: return (s.line.size() + n) / 4 * 3 + 3;
    default: return 0;
    }
}

/* Decodes the lines of one block from below as far as the output block
 * has room; returns the bytes used, or KOFREL_FATAL. */
ssize_t decode_block(kofrel_read *a, uu_reader &s, std::string_view in) {
    size_t used = 0;
    while (used < in.size()) {
        std::string_view rest = in.substr(used);
        const size_t nl = rest.find('\n');
        const size_t room = LINE_PIECE - std::min(LINE_PIECE - 1, s.line.size());
        const bool line_ends = nl != std::string_view::npos && nl < room;
        const size_t take = line_ends ? nl + 1 : std::min(rest.size(), room);
        if (s.produced + output_bound(s, take) > OUTPUT_BLOCK_SIZE)
            break; /* the next read goes on here */
        if (take_piece(a, s, rest.substr(0, take), line_ends) != KOFREL_OK)
            return KOFREL_FATAL;
        used += take;
    }
    return static_cast<ssize_t>(used);
}

/* The input has ended: a last line without its line end still counts, and
 * a file whose end line never came is cut short. */
int finish_input(kofrel_read *a, uu_reader &s) {
    s.end_of_input = true;
    if (!s.line.empty() && take_piece(a, s, {}, true) != KOFREL_OK)
        return KOFREL_FATAL;
    if (s.mode != uu_mode::looking_for_begin) {
        kofrel_set_error(a, KOFREL_ERRNO_MISC,
                         "Truncated uuencoded data: the input ended before the end line");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

/* Fills at most one output block.  A failure after some bytes is held for
 * the next read, so that every byte decoded reaches the reader first. */
ssize_t uu_filter_read(kofrel_read_filter *self, const void **block) {
    auto s = kofrel::filter_state<uu_reader>(self);
    *block = nullptr;
    if (s->failure.held)
        return s->failure.report(self->archive);
    s->produced = 0;
    /* A read returns nothing only at the end of the input. */
    while (!s->end_of_input && s->produced < OUTPUT_BLOCK_SIZE) {
        ssize_t avail = 0;
        const void *p = kofrel::read_filter_ahead(self->below(), 1, &avail);
        if (p == nullptr) {
            if (avail >= 0 && s->produced + output_bound(*s, 0) > OUTPUT_BLOCK_SIZE)
                break; /* the last line goes in the next block */
            if (avail < 0 || finish_input(self->archive, *s) != KOFREL_OK)
                s->failure.hold(self->archive);
            s->end_of_input = true;
            break;
        }
        const ssize_t used = decode_block(self->archive, *s,
                                          {static_cast<const char *>(p), static_cast<size_t>(avail)});
        if (used < 0) {
            s->failure.hold(self->archive);
            break;
        }
        kofrel::read_filter_consume(self->below(), used);
        if (used < avail)
            break; /* the output block is full */
    }
    if (s->failure.held && s->produced == 0)
        return s->failure.report(self->archive);
    *block = s->produced > 0 ? s->block.get() : nullptr;
    return static_cast<ssize_t>(s->produced);
}

int uu_filter_close(kofrel_read_filter *self) {
    self->state.reset();
    return KOFREL_OK;
}

int uu_filter_init(kofrel_read_filter *self) {
    try {
        auto s = std::make_unique<uu_reader>();
        s->block = std::make_unique_for_overwrite<unsigned char[]>(OUTPUT_BLOCK_SIZE);
        s->line.reserve(1024);
        self->state = std::move(s);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(self->archive, ENOMEM, "Can't allocate data for uudecode");
        return KOFREL_FATAL;
    }
    self->read = uu_filter_read;
    self->close = uu_filter_close;
    return KOFREL_OK;
}

const kofrel::read_filter_ops uu_filter_ops = {
    .name = "uu",
    .code = KOFREL_COMPRESSION_UU,
    .bid = uu_bid,
    .init = uu_filter_init,
};

} // namespace

extern "C" int kofrel_read_support_compression_uu(kofrel_handle *h) {
    kofrel_read *a = kofrel::read_cast(h, KOFREL_STATE_NEW, "kofrel_read_support_compression_uu");
    kofrel_clear_error(a);
    return kofrel::read_register_filter(a, uu_filter_ops);
}
