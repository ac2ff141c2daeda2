/*
 * kofrel_string.h: internal to the library.
 *
 * The library's one growable byte buffer and its conversions between wide
 * text, UTF-8 and the locale's multibyte encoding.  The storage is owned by
 * the record and released by its destructor; records move but never copy.
 */
#ifndef KOFREL_STRING_H_INCLUDED
#define KOFREL_STRING_H_INCLUDED

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string_view>

/* Owner of memory that came from malloc (the C interface hands some out). */
struct kofrel_free_deleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using kofrel_malloc_ptr = std::unique_ptr<T, kofrel_free_deleter>;
using kofrel_wide_ptr = kofrel_malloc_ptr<wchar_t[]>;

struct kofrel_string {
    char *data = nullptr;  /* null until the first growth */
    uint64_t length = 0;   /* bytes in use, without the terminator */
    uint64_t capacity = 0; /* bytes allocated */

    kofrel_string() = default;
    kofrel_string(const kofrel_string &) = delete;
    kofrel_string &operator=(const kofrel_string &) = delete;
    kofrel_string(kofrel_string &&other) noexcept;
    kofrel_string &operator=(kofrel_string &&other) noexcept;
    ~kofrel_string();

    /* The text as a C string; "" when there is no storage yet. */
    const char *c_str() const noexcept { return data != nullptr ? data : ""; }
    std::string_view view() const noexcept { return {c_str(), static_cast<size_t>(length)}; }
    bool empty() const noexcept { return length == 0; }
};

namespace kofrel {

/* Sets the length to 0 and terminates the text; the storage stays. */
inline void string_empty(kofrel_string *s) {
    s->length = 0;
    if (s->data != nullptr)
        s->data[0] = '\0';
}
void string_free(kofrel_string *s);
/* Guarantees room for n bytes; null when storage cannot grow (it is released). */
kofrel_string *string_ensure(kofrel_string *s, size_t n);

kofrel_string *string_append(kofrel_string *s, const char *bytes, size_t n);
kofrel_string *string_ncat(kofrel_string *s, const void *text, size_t n);
kofrel_string *strappend_char(kofrel_string *s, char c);
kofrel_string *string_cat(kofrel_string *s, const char *text);
kofrel_string *string_set(kofrel_string *s, const char *text);
void string_copy(kofrel_string *dst, const kofrel_string *src);
void string_concat(kofrel_string *dst, const kofrel_string *src);

/* Appends formatted text: %c %d %s %o %u %x %X %%, with the modifiers j and l. */
void string_sprintf(kofrel_string *s, const char *format, ...);
void string_vsprintf(kofrel_string *s, const char *format, va_list ap);

/* Conversions; null when some character cannot be converted. */
kofrel_string *strappend_w_utf8(kofrel_string *s, const wchar_t *text);
kofrel_wide_ptr string_utf8_w(const kofrel_string *s);
kofrel_string *strappend_w_mbs(kofrel_string *s, const wchar_t *text);

/* True when no byte of the text is above 0x7F. */
bool is_ascii(std::string_view text) noexcept;
/* True when the current locale's multibyte encoding maps every ASCII byte
 * to the wide character of the same value and back, so that ASCII text
 * needs no conversion (false for the rare encodings that reuse ASCII
 * bytes).  The answer is cached per encoding name and thread. */
bool locale_keeps_ascii() noexcept;

} // namespace kofrel

#endif /* KOFREL_STRING_H_INCLUDED */
