/*
 * Fuzz target: option strings.
 *
 * Input: one control byte, then the option text (up to its first NUL).
 * Bits 0-2 of the control byte choose the module name the scanner looks
 * for (none, "tar", "gzip", "xz", "bzip2", "cpio", "pax", "ustar"), bits
 * 3-5 the capacity of the key and value buffers (2 to 64; the library
 * itself always passes 64).
 *
 * The scanner, kofrel::parse_options, is run the way its callers run it:
 * call, take the item, advance by the count, until it returns 0 or -1.
 * Every item must fit its buffers, NUL-terminated, with a key that starts
 * with a lower-case letter, and every count must move forward within the
 * text.  Then the same text goes to the option calls of a read handle and
 * of write handles, which pass the items to the formats, filters and
 * compressors registered there.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kofrel.h"
#include "kofrel_private.h"

namespace {

void check_item(const char *key, int key_capacity, const char *value, int value_capacity) {
    const size_t key_length = strnlen(key, static_cast<size_t>(key_capacity));
    const size_t value_length = strnlen(value, static_cast<size_t>(value_capacity));
    if (key_length >= static_cast<size_t>(key_capacity) ||
        value_length >= static_cast<size_t>(value_capacity) || key[0] < 'a' || key[0] > 'z') {
        std::fprintf(stderr, "fuzz_options: bad item (key capacity %d, value capacity %d)\n",
                     key_capacity, value_capacity);
        abort();
    }
}

void scan(const std::string &text, const char *module, int capacity) {
    char key[64], value[64];
    const char *cursor = text.c_str();
    const char *end = cursor + text.size();
    for (;;) {
        std::memset(key, 'K', sizeof key);
        std::memset(value, 'V', sizeof value);
        const int r = kofrel::parse_options(cursor, module, capacity, key, capacity, value);
        if (r <= 0)
            return;
        if (r > end - cursor) {
            std::fprintf(stderr, "fuzz_options: count %d runs past the text\n", r);
            abort();
        }
        check_item(key, capacity, value, capacity);
        cursor += r;
    }
}

void apply_to_handles(const std::string &text) {
    kofrel_handle *r = kofrel_read_new();
    kofrel_read_support_compression_all(r);
    kofrel_read_support_format_all(r);
    kofrel_read_set_options(r, text.c_str());
    kofrel_read_finish(r);

    using selector = int (*)(kofrel_handle *);
    const selector compressors[] = {kofrel_write_set_compression_gzip,
                                    kofrel_write_set_compression_bzip2,
                                    kofrel_write_set_compression_xz,
                                    kofrel_write_set_compression_lzma};
    for (const selector compressor : compressors) {
        kofrel_handle *w = kofrel_write_new();
        kofrel_write_set_format_pax_restricted(w);
        compressor(w);
        kofrel_write_set_options(w, text.c_str());
        kofrel_write_finish(w);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const modules[] = {nullptr, "tar",  "gzip", "xz",
                                          "bzip2", "cpio", "pax",  "ustar"};
    static constexpr int capacities[] = {2, 3, 4, 8, 16, 32, 63, 64};
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const std::string c_text = text.substr(0, text.find('\0'));
    scan(c_text, modules[data[0] & 7], capacities[(data[0] >> 3) & 7]);
    apply_to_handles(c_text);
    return 0;
}
