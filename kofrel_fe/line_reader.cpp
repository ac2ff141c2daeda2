/*
 * The name-list reader: a growable buffer refilled from a stdio stream, in
 * which names are cut out in place.
 *
 * Positions in the buffer, in order: the start of the name being assembled,
 * the scan position, the end of the data read so far.  One byte after the
 * data is always kept free, so that a last name without a terminator can be
 * terminated in place.
 */
#include "line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "err.h"

namespace {

constexpr size_t initial_buffer_size = 8192;

struct file_closer {
    void operator()(FILE *stream) const { std::fclose(stream); }
};

} // namespace

struct kofe_line_reader_record {
    FILE *stream = nullptr; /* standard input or owned_stream; null after the end */
    std::unique_ptr<FILE, file_closer> owned_stream;
    std::string path; /* for messages */
    bool nul_separated = false;
    std::vector<char> buffer;
    size_t line_start = 0;
    size_t scan = 0;
    size_t data_end = 0;
};

namespace {

using reader_t = kofe_line_reader_record;

char *take_name(reader_t &r, size_t terminator) {
    char *name = r.buffer.data() + r.line_start;
    r.line_start = r.scan = terminator + 1;
    return name;
}

/* A NUL ends a name; empty names are names too. */
char *scan_nul_separated(reader_t &r) {
    char *base = r.buffer.data();
    auto nul = static_cast<char *>(std::memchr(base + r.scan, '\0', r.data_end - r.scan));
    if (nul == nullptr) {
        r.scan = r.data_end;
        return nullptr;
    }
    return take_name(r, static_cast<size_t>(nul - base));
}

/* LF or CR ends a name; empty names (blank lines, the LF of a CR LF) are
 * skipped. */
char *scan_line_separated(reader_t &r) {
    char *base = r.buffer.data();
    while (r.scan < r.data_end) {
        char *end = std::find_if(base + r.scan, base + r.data_end,
                                 [](char c) { return c == '\n' || c == '\r'; });
        if (end == base + r.data_end)
            break;
        *end = '\0';
        size_t start = r.line_start;
        char *name = take_name(r, static_cast<size_t>(end - base));
        if (static_cast<size_t>(end - base) > start)
            return name;
    }
    r.scan = r.data_end;
    return nullptr;
}

/* Makes room for at least one more byte after the data (besides the spare
 * one): first by moving the unfinished name to the front, else by doubling. */
void make_room(reader_t &r) {
    if (r.line_start > 0) {
        size_t shift = r.line_start;
        std::memmove(r.buffer.data(), r.buffer.data() + shift, r.data_end - shift);
        r.line_start = 0;
        r.scan -= shift;
        r.data_end -= shift;
    }
    if (r.data_end + 1 < r.buffer.size())
        return;
    size_t size = r.buffer.size();
    if (size > std::numeric_limits<size_t>::max() / 2 || size * 2 > r.buffer.max_size())
        kofe_safe_errc(1, ENOMEM, "Line too long in %s", r.path.c_str());
    try {
        r.buffer.resize(size * 2);
    } catch (const std::bad_alloc &) {
        kofe_safe_errc(1, ENOMEM, "Line too long in %s", r.path.c_str());
    } catch (const std::length_error &) {
        kofe_safe_errc(1, ENOMEM, "Line too long in %s", r.path.c_str());
    }
}

void fill(reader_t &r) {
    size_t room = r.buffer.size() - 1 - r.data_end;
    size_t count = std::fread(r.buffer.data() + r.data_end, 1, room, r.stream);
    int read_error = errno;
    r.data_end += count;
    if (std::ferror(r.stream))
        kofe_safe_errc(1, read_error, "Can't read %s", r.path.c_str());
    if (std::feof(r.stream) || count == 0) {
        /* Standard input stays open for whoever reads it next. */
        r.owned_stream.reset();
        r.stream = nullptr;
    }
}

/* At the end of the input: the rest, if any, is a last unterminated name. */
char *final_name(reader_t &r) {
    if (r.line_start == r.scan)
        return nullptr;
    r.buffer[r.data_end] = '\0';
    char *name = take_name(r, r.data_end);
    r.data_end = r.scan;
    return name;
}

} // namespace

kofe_line_reader_record *kofe_line_reader(const char *path, int nul_separated) {
    std::unique_ptr<reader_t> reader;
    try {
        reader = std::make_unique<reader_t>();
        reader->path = path;
    } catch (const std::bad_alloc &) {
        kofe_safe_errc(1, ENOMEM, "Can't open %s", path);
    }
    reader->nul_separated = nul_separated != 0;

    if (std::strcmp(path, "-") == 0) {
        reader->stream = stdin;
    } else {
        reader->owned_stream.reset(std::fopen(path, "r"));
        if (!reader->owned_stream)
            kofe_safe_errc(1, errno, "Couldn't open %s", path);
        reader->stream = reader->owned_stream.get();
    }

    try {
        reader->buffer.resize(initial_buffer_size);
    } catch (const std::bad_alloc &) {
        kofe_safe_errc(1, ENOMEM, "Can't read %s", path);
    }
    return reader.release();
}

const char *kofe_line_reader_next(kofe_line_reader_record *reader) {
    reader_t &r = *reader;
    for (;;) {
        char *name = r.nul_separated ? scan_nul_separated(r) : scan_line_separated(r);
        if (name != nullptr)
            return name;
        if (r.stream == nullptr)
            return final_name(r);
        make_room(r);
        fill(r);
    }
}

void kofe_line_reader_free(kofe_line_reader_record *reader) {
    std::unique_ptr<reader_t> owned(reader);
}
