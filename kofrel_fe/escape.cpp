/*
 * Escaped output of the front ends: names and messages printed so that no
 * control character or undecodable byte reaches the terminal raw.
 */
#include "escape.h"

#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <string>

namespace {

constexpr size_t format_buffer_size = 256;
/* Pending escaped output is written once it passes this many bytes. */
constexpr size_t flush_threshold = 236;
/* One step adds at most one multibyte character with every byte escaped. */
constexpr size_t output_buffer_size = flush_threshold + 4 * MB_LEN_MAX + 1;

/* Which ASCII bytes stand for themselves in the current locale: from the
 * initial shift state each converts alone to a printable wide character
 * other than the backslash and leaves the state initial.  Printing then
 * copies runs of them without a conversion call per byte; the answer is
 * worked out once for each character set the locale names. */
class plain_ascii_bytes {
public:
    bool operator[](unsigned char byte) const { return byte < plain_.size() && plain_[byte]; }

    static const plain_ascii_bytes &for_current_locale() {
        static plain_ascii_bytes cached;
        const char *codeset = nl_langinfo(CODESET);
        if (!cached.built_ || std::strcmp(cached.codeset_, codeset) != 0)
            cached.build(codeset);
        return cached;
    }

private:
    void build(const char *codeset) {
        plain_.fill(false);
        for (unsigned byte = ' '; byte < 0x7F; ++byte) {
            const char c = static_cast<char>(byte);
            std::mbstate_t state{};
            wchar_t wc;
            plain_[byte] = std::mbrtowc(&wc, &c, 1, &state) == 1 &&
                           std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\' &&
                           std::mbsinit(&state) != 0;
        }
        /* A name too long to remember is looked up again on every call. */
        built_ = std::strlen(codeset) < sizeof codeset_;
        if (built_)
            std::strcpy(codeset_, codeset);
    }

    std::array<bool, 0x80> plain_{};
    char codeset_[64] = "";
    bool built_ = false;
};

/* How many newlines at the end of the formatted text the format itself
 * put there: those end the caller's line and are not escaped.  A text cut
 * short for want of memory may have lost them. */
size_t layout_newlines(std::string_view format, std::string_view text) {
    size_t count = 0;
    while (count < format.size() && count < text.size() &&
           format[format.size() - 1 - count] == '\n' && text[text.size() - 1 - count] == '\n')
        ++count;
    return count;
}

} // namespace

int kofe_expand_char(char *buffer, size_t offset, unsigned char byte) {
    char *out = buffer + offset;
    if (std::isprint(byte) && byte != '\\') {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = '\\';
    switch (byte) {
    case '\a': out[1] = 'a'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\v': out[1] = 'v'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\\': out[1] = '\\'; return 2;
    default:
        out[1] = static_cast<char>('0' + ((byte >> 6) & 07));
        out[2] = static_cast<char>('0' + ((byte >> 3) & 07));
        out[3] = static_cast<char>('0' + (byte & 07));
        return 4;
    }
}

/* Writes text with every unprintable character escaped.  Once a byte does
 * not decode in the locale, the rest is escaped byte by byte, as there is
 * no telling where the next character begins. */
void kofe_write_escaped(FILE *stream, std::string_view text) {
    const plain_ascii_bytes &plain = plain_ascii_bytes::for_current_locale();
    char out[output_buffer_size];
    size_t pending = 0;
    bool trust_conversion = true;
    bool initial_state = true;
    std::mbstate_t shift_state{};
    size_t i = 0;
    const auto flush_if_full = [&] {
        if (pending > flush_threshold) {
            std::fwrite(out, 1, pending, stream);
            pending = 0;
        }
    };
    while (i < text.size()) {
        if (trust_conversion && initial_state) {
            /* A run of bytes that the conversion would copy one by one,
             * copied in pieces that end where a byte-wise copy would
             * flush. */
            size_t run = 0;
            while (i + run < text.size() && plain[static_cast<unsigned char>(text[i + run])])
                ++run;
            while (run > 0) {
                const size_t take = std::min(run, flush_threshold + 1 - pending);
                std::memcpy(out + pending, text.data() + i, take);
                pending += take;
                i += take;
                run -= take;
                flush_if_full();
            }
            if (i == text.size())
                break;
        }
        size_t length = 1;
        const auto byte = static_cast<unsigned char>(text[i]);
        if (trust_conversion) {
            wchar_t wc;
            size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &shift_state);
            if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
                pending += kofe_expand_char(out, pending, byte);
                trust_conversion = false;
            } else {
                initial_state = std::mbsinit(&shift_state) != 0;
                length = n == 0 ? 1 : n; /* an embedded NUL converts to 0 */
                if (std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\') {
                    std::memcpy(out + pending, text.data() + i, length);
                    pending += length;
                } else {
                    for (size_t k = 0; k < length; ++k)
                        pending += kofe_expand_char(out, pending,
                                                    static_cast<unsigned char>(text[i + k]));
                }
            }
        } else {
            pending += kofe_expand_char(out, pending, byte);
        }
        i += length;
        flush_if_full();
    }
    std::fwrite(out, 1, pending, stream);
}

/* Formats into a local buffer, or a larger one when the text does not
 * fit; without memory for that, the text is cut to what fitted. */
void kofe_vsafe_fprintf(FILE *stream, const char *format, va_list args) {
    /* The common call prints one text as it is: no formatting needed. */
    if (std::strcmp(format, "%s") == 0) {
        const char *text = va_arg(args, const char *);
        kofe_write_escaped(stream, text != nullptr ? text : "(null)");
        return;
    }
    char local[format_buffer_size];
    va_list retry;
    va_copy(retry, args);
    int length = std::vsnprintf(local, sizeof local, format, args);
    if (length < 0) {
        va_end(retry);
        return;
    }
    std::string_view text(local, static_cast<size_t>(length));
    std::string large;
    if (static_cast<size_t>(length) >= sizeof local) {
        try {
            large.resize(static_cast<size_t>(length));
            std::vsnprintf(large.data(), large.size() + 1, format, retry);
            text = large;
        } catch (const std::bad_alloc &) {
            text = std::string_view(local, sizeof local - 1);
        }
    }
    va_end(retry);
    const size_t layout = layout_newlines(format, text);
    kofe_write_escaped(stream, text.substr(0, text.size() - layout));
    std::fwrite(text.data() + text.size() - layout, 1, layout, stream);
}

void kofe_safe_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    kofe_vsafe_fprintf(stream, format, args);
    va_end(args);
}

