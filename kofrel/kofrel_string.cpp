/*
 * The growable byte string: storage and its growth rule, the append family,
 * a small printf-style formatter, and the conversions from wide text to UTF-8
 * and to the locale's multibyte encoding and from UTF-8 back to wide text.
 */
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <langinfo.h>

#include "kofrel_private.h"
#include "kofrel_string.h"

namespace {

/* Growth: a first block of 32 bytes, doubling up to 8 KiB, then +25 %. */
constexpr uint64_t first_capacity = 32;
constexpr uint64_t doubling_limit = 8192;

/* The formatter makes sure of this much room before it starts. */
constexpr size_t formatter_reserve = 64;

/* The wide-text conversions collect their output here before appending. */
constexpr size_t batch_size = 256;
constexpr size_t utf8_flush_threshold = 240;

[[noreturn]] void out_of_memory() { kofrel::fatal_exit(1, "Out of memory"); }

/* Forgets the storage entirely, so that length and capacity never describe
 * bytes that are gone. */
void release_storage(kofrel_string *s) {
    std::free(s->data);
    s->data = nullptr;
    s->length = 0;
    s->capacity = 0;
}

/* True when p points into the string's own storage, which growth may move. */
bool points_into(const kofrel_string *s, const char *p) {
    if (s->data == nullptr)
        return false;
    std::less_equal<const char *> le;
    std::less<const char *> lt;
    return le(s->data, p) && lt(p, s->data + s->capacity);
}

/* Room for `added` more bytes and the terminator, or the process ends. */
void reserve_for_append(kofrel_string *s, size_t added) {
    if (added >= UINT64_MAX - s->length) /* length + added + 1 would wrap */
        out_of_memory();
    if (kofrel::string_ensure(s, s->length + added + 1) == nullptr)
        out_of_memory();
}

/* ---- Formatter helpers ---------------------------------------------- */

void append_unsigned(kofrel_string *s, uint64_t value, unsigned base) {
    static const char digits[] = "0123456789abcdef";
    char text[24]; /* 22 octal digits at most */
    char *end = text + sizeof(text);
    char *p = end;
    do {
        *--p = digits[value % base];
        value /= base;
    } while (value != 0);
    kofrel::string_append(s, p, static_cast<size_t>(end - p));
}

void append_signed(kofrel_string *s, int64_t value) {
    if (value < 0) {
        kofrel::strappend_char(s, '-');
        /* Unsigned negation also holds the magnitude of INT64_MIN. */
        append_unsigned(s, 0 - static_cast<uint64_t>(value), 10);
    } else {
        append_unsigned(s, static_cast<uint64_t>(value), 10);
    }
}

/* ---- Wide text to UTF-8 --------------------------------------------- */

bool is_high_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

uint32_t combine_surrogates(uint32_t high, uint32_t low) {
    return ((high - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
}

/* Writes the UTF-8 form of c at out (room for 4 bytes); returns the byte
 * count, or 0 when c is beyond what four bytes can hold. */
size_t encode_utf8(uint32_t c, unsigned char *out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c <= 0xFFFF) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    if (c <= 0x1FFFFF) {
        out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 4;
    }
    return 0;
}

/* ---- UTF-8 to wide text --------------------------------------------- */

enum class decode_result { character, end_of_text, invalid };

/* Decodes one sequence at *p and advances past it.  Over-long forms and
 * surrogate values pass; the caller pairs surrogates. */
decode_result decode_utf8(const unsigned char *&p, uint32_t &value) {
    unsigned lead = *p;
    if (lead == 0)
        return decode_result::end_of_text;
    int continuations;
    if (lead < 0x80) {
        value = lead;
        continuations = 0;
    } else if ((lead & 0xE0) == 0xC0) {
        value = lead & 0x1F;
        continuations = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        value = lead & 0x0F;
        continuations = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        value = lead & 0x07;
        continuations = 3;
    } else {
        return decode_result::invalid; /* stray continuation or 0xF8..0xFF */
    }
    ++p;
    for (int i = 0; i < continuations; ++i, ++p) {
        /* A NUL fails here too, so the scan never passes the terminator. */
        if ((*p & 0xC0) != 0x80)
            return decode_result::invalid;
        value = (value << 6) | (*p & 0x3F);
    }
    return decode_result::character;
}

/* Fills out (room for strlen(text) + 1 wide characters); false when the
 * text is not valid. */
bool decode_utf8_text(const unsigned char *p, wchar_t *out) {
    for (;;) {
        uint32_t c;
        decode_result r = decode_utf8(p, c);
        if (r == decode_result::end_of_text)
            break;
        if (r == decode_result::invalid)
            return false;
        if (is_high_surrogate(c)) {
            /* Text that was encoded pair by pair: the second half follows. */
            uint32_t low;
            r = decode_utf8(p, low);
            if (r == decode_result::end_of_text)
                break; /* the lone first half is dropped */
            if (r == decode_result::invalid || !is_low_surrogate(low))
                return false;
            c = combine_surrogates(c, low);
        }
        *out++ = static_cast<wchar_t>(c);
    }
    *out = 0;
    return true;
}

/* ---- ASCII shortcuts ------------------------------------------------- */

/* Whether the locale's encoding is stateless and converts each ASCII byte
 * to the wide character of the same value and back. */
bool encoding_keeps_ascii() {
    if (std::mbtowc(nullptr, nullptr, 0) != 0) /* shift states */
        return false;
    for (int c = 1; c < 0x80; ++c) {
        const char byte = static_cast<char>(c);
        std::mbstate_t state{};
        wchar_t wide = 0;
        if (std::mbrtowc(&wide, &byte, 1, &state) != 1 || wide != c)
            return false;
        char back[MB_LEN_MAX];
        state = std::mbstate_t{};
        if (std::wcrtomb(back, wide, &state) != 1 || back[0] != byte)
            return false;
    }
    return true;
}

/* Plain ASCII wide text: its length, or npos when a character is not. */
size_t ascii_wide_length(const wchar_t *text) {
    size_t length = 0;
    for (; text[length] != 0; ++length)
        if (static_cast<uint32_t>(text[length]) > 0x7F)
            return std::string_view::npos;
    return length;
}

} // namespace

/* ---- Storage ---------------------------------------------------------- */

kofrel_string::kofrel_string(kofrel_string &&other) noexcept
    : data(other.data), length(other.length), capacity(other.capacity) {
    other.data = nullptr;
    other.length = 0;
    other.capacity = 0;
}

kofrel_string &kofrel_string::operator=(kofrel_string &&other) noexcept {
    if (this != &other) {
        std::free(data);
        data = other.data;
        length = other.length;
        capacity = other.capacity;
        other.data = nullptr;
        other.length = 0;
        other.capacity = 0;
    }
    return *this;
}

kofrel_string::~kofrel_string() { std::free(data); }

void kofrel::string_free(kofrel_string *s) { release_storage(s); }

kofrel_string *kofrel::string_ensure(kofrel_string *s, size_t n) {
    if (s->data != nullptr && n <= s->capacity)
        return s;

    uint64_t old_capacity = s->capacity;
    uint64_t new_capacity;
    if (old_capacity < first_capacity) {
        new_capacity = first_capacity;
    } else if (old_capacity < doubling_limit) {
        new_capacity = old_capacity * 2;
    } else {
        new_capacity = old_capacity + old_capacity / 4;
        if (new_capacity < old_capacity) {
            release_storage(s);
            return nullptr;
        }
    }
    if (new_capacity < n)
        new_capacity = n;
    if (new_capacity > SIZE_MAX) {
        release_storage(s);
        return nullptr;
    }

    void *grown = std::realloc(s->data, static_cast<size_t>(new_capacity));
    if (grown == nullptr) {
        release_storage(s);
        return nullptr;
    }
    s->data = static_cast<char *>(grown);
    s->capacity = new_capacity;
    return s;
}

/* ---- Appends ---------------------------------------------------------- */

kofrel_string *kofrel::string_append(kofrel_string *s, const char *bytes, size_t n) {
    /* Most appends fit the storage there is, terminator included. */
    if (s->data != nullptr && s->length < s->capacity && n < s->capacity - s->length) {
        if (n > 0)
            std::memmove(s->data + s->length, bytes, n);
        s->length += n;
        s->data[s->length] = '\0';
        return s;
    }
    /* Appending a piece of the string itself must survive the move that
     * growth may cause. */
    bool own_bytes = points_into(s, bytes);
    size_t offset = own_bytes ? static_cast<size_t>(bytes - s->data) : 0;
    reserve_for_append(s, n);
    if (own_bytes)
        bytes = s->data + offset;
    if (n > 0)
        std::memmove(s->data + s->length, bytes, n);
    s->length += n;
    s->data[s->length] = '\0';
    return s;
}

kofrel_string *kofrel::string_ncat(kofrel_string *s, const void *text, size_t n) {
    const char *chars = static_cast<const char *>(text);
    return kofrel::string_append(s, chars, n > 0 ? strnlen(chars, n) : 0);
}

kofrel_string *kofrel::strappend_char(kofrel_string *s, char c) {
    return kofrel::string_append(s, &c, 1);
}

kofrel_string *kofrel::string_cat(kofrel_string *s, const char *text) {
    return kofrel::string_append(s, text, std::strlen(text));
}

kofrel_string *kofrel::string_set(kofrel_string *s, const char *text) {
    kofrel::string_empty(s);
    return kofrel::string_cat(s, text);
}

void kofrel::string_copy(kofrel_string *dst, const kofrel_string *src) {
    if (dst == src)
        return;
    if (src->length == 0) {
        /* Keep the storage, but let the destination read as "". */
        dst->length = 0;
        if (dst->data != nullptr)
            dst->data[0] = '\0';
        return;
    }
    kofrel::string_empty(dst);
    kofrel::string_append(dst, src->data, static_cast<size_t>(src->length));
}

void kofrel::string_concat(kofrel_string *dst, const kofrel_string *src) {
    if (src->length > 0)
        kofrel::string_append(dst, src->data, static_cast<size_t>(src->length));
}

/* ---- Formatter -------------------------------------------------------- */

void kofrel::string_sprintf(kofrel_string *s, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kofrel::string_vsprintf(s, format, ap);
    va_end(ap);
}

void kofrel::string_vsprintf(kofrel_string *s, const char *format, va_list ap) {
    if (kofrel::string_ensure(s, formatter_reserve) == nullptr)
        out_of_memory();

    const char *p = format;
    while (*p != '\0') {
        /* Plain text up to the next '%' goes in one piece. */
        const char *percent = std::strchr(p, '%');
        size_t plain = percent != nullptr ? static_cast<size_t>(percent - p) : std::strlen(p);
        kofrel::string_append(s, p, plain);
        if (percent == nullptr)
            break;

        const char *q = percent + 1;
        bool wide_integer = (*q == 'j' || *q == 'l');
        if (wide_integer)
            ++q;
        switch (*q) {
        case '%':
            kofrel::strappend_char(s, '%');
            break;
        case 'c':
            kofrel::strappend_char(
                s, static_cast<char>(wide_integer ? va_arg(ap, int64_t) : va_arg(ap, int)));
            break;
        case 'd':
            append_signed(s, wide_integer ? va_arg(ap, int64_t) : va_arg(ap, int));
            break;
        case 's':
            kofrel::string_cat(s, va_arg(ap, const char *));
            break;
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            uint64_t value = wide_integer ? va_arg(ap, uint64_t) : va_arg(ap, unsigned int);
            unsigned base = *q == 'o' ? 8 : *q == 'u' ? 10 : 16;
            append_unsigned(s, value, base);
            break;
        }
        default:
            /* Not a conversion: copy the '%' and rescan what follows it as
             * ordinary text, consuming no argument. */
            kofrel::strappend_char(s, '%');
            p = percent + 1;
            continue;
        }
        p = q + 1;
    }
}

/* ---- Conversions -------------------------------------------------------- */

kofrel_string *kofrel::strappend_w_utf8(kofrel_string *s, const wchar_t *text) {
    kofrel_string *result = s;
    unsigned char batch[batch_size];
    size_t waiting = 0;
    for (const wchar_t *w = text; *w != 0; ++w) {
        uint32_t c = static_cast<uint32_t>(*w);
        if (is_high_surrogate(c) && is_low_surrogate(static_cast<uint32_t>(w[1]))) {
            c = combine_surrogates(c, static_cast<uint32_t>(w[1]));
            ++w;
        }
        size_t n = encode_utf8(c, batch + waiting);
        if (n == 0) {
            batch[waiting] = '?';
            n = 1;
            result = nullptr;
        }
        waiting += n;
        if (waiting >= utf8_flush_threshold) {
            kofrel::string_append(s, reinterpret_cast<const char *>(batch), waiting);
            waiting = 0;
        }
    }
    kofrel::string_append(s, reinterpret_cast<const char *>(batch), waiting);
    return result;
}

kofrel_wide_ptr kofrel::string_utf8_w(const kofrel_string *s) {
    /* Each wide character takes at least one byte, so length + 1 suffices. */
    if (s->length >= SIZE_MAX / sizeof(wchar_t))
        out_of_memory();
    size_t count = static_cast<size_t>(s->length) + 1;
    kofrel_wide_ptr wide(static_cast<wchar_t *>(std::malloc(count * sizeof(wchar_t))));
    if (!wide)
        out_of_memory();
    if (!decode_utf8_text(reinterpret_cast<const unsigned char *>(s->c_str()), wide.get()))
        return nullptr;
    return wide;
}

kofrel_string *kofrel::strappend_w_mbs(kofrel_string *s, const wchar_t *text) {
    if (const size_t length = ascii_wide_length(text);
        length != std::string_view::npos && kofrel::locale_keeps_ascii()) {
        reserve_for_append(s, length);
        char *out = s->data + s->length;
        for (size_t i = 0; i < length; ++i)
            out[i] = static_cast<char>(text[i]);
        s->length += length;
        s->data[s->length] = '\0';
        return s;
    }
    char batch[batch_size];
    /* Flush early enough that the longest character always fits. */
    const size_t flush_threshold = batch_size - MB_CUR_MAX;
    size_t waiting = 0;
    std::mbstate_t state{};
    for (const wchar_t *w = text; *w != 0; ++w) {
        size_t n = std::wcrtomb(batch + waiting, *w, &state);
        if (n == static_cast<size_t>(-1))
            return nullptr; /* what waits in the batch is dropped */
        waiting += n;
        if (waiting >= flush_threshold) {
            kofrel::string_append(s, batch, waiting);
            waiting = 0;
        }
    }
    kofrel::string_append(s, batch, waiting);
    return s;
}

/* ---- ASCII shortcuts ----------------------------------------------------- */

bool kofrel::is_ascii(std::string_view text) noexcept {
    constexpr uint64_t high_bits = 0x8080808080808080ULL;
    const char *p = text.data();
    const size_t size = text.size();
    uint64_t seen = 0;
    if (size < sizeof seen) {
        for (size_t i = 0; i < size; ++i)
            seen |= static_cast<unsigned char>(p[i]);
        return (seen & high_bits) == 0;
    }
    /* Whole words, the last one overlapping its predecessor as needed. */
    uint64_t word;
    for (size_t i = 0; i + sizeof word < size; i += sizeof word) {
        std::memcpy(&word, p + i, sizeof word);
        seen |= word;
    }
    std::memcpy(&word, p + size - sizeof word, sizeof word);
    seen |= word;
    return (seen & high_bits) == 0;
}

bool kofrel::locale_keeps_ascii() noexcept {
    /* The answer depends only on the encoding, so it is kept under the
     * encoding's name; names too long for the slot are checked every time. */
    struct verdict {
        char codeset[64] = {};
        bool keeps = false;
    };
    thread_local verdict cached;
    const char *codeset = nl_langinfo(CODESET);
    if (codeset == nullptr)
        return encoding_keeps_ascii();
    const size_t length = std::strlen(codeset);
    if (length == 0 || length >= sizeof cached.codeset)
        return encoding_keeps_ascii();
    if (std::memcmp(cached.codeset, codeset, length + 1) != 0) {
        cached.keeps = encoding_keeps_ascii();
        std::memcpy(cached.codeset, codeset, length + 1);
    }
    return cached.keeps;
}
