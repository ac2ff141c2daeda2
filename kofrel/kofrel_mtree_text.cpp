/*
 * The escapes of mtree names and values.  The writer's form is the one
 * every reader takes, three octal digits; the reader also takes the C and
 * "vis" forms that the BSD mtree programs write ("\s", "\\", "\#", "\M-C"),
 * so that their manifests name the files they describe.
 */
#include "kofrel_mtree_private.h"

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

/* What "^c" stands for: the control character of c, DEL for "?". */
char control_of(char c) { return c == '?' ? '\177' : static_cast<char>(c & 0x1f); }

char with_high_bit(char c) { return static_cast<char>(static_cast<unsigned char>(c) | 0x80); }

/* The byte a one-character escape stands for; 0 when c begins none. */
char single_escape(char c) {
    switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 's': return ' ';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '#': return '#';
    case 'E': return '\033';
    default: return 0;
    }
}

/* Undoes the escape whose text follows a backslash at the start of
 * `rest`: appends its byte to `out` and returns the characters it took
 * after the backslash, or 0 when `rest` begins no escape. */
size_t undo_escape(std::string_view rest, std::string &out) {
    if (rest.size() >= 3 && rest[0] >= '0' && rest[0] <= '3' && is_octal(rest[1]) &&
        is_octal(rest[2])) {
        out += static_cast<char>(((rest[0] - '0') << 6) | ((rest[1] - '0') << 3) | (rest[2] - '0'));
        return 3;
    }
    if (rest[0] == '0' && (rest.size() == 1 || !is_octal(rest[1]))) {
        out += '\0';
        return 1;
    }
    if (const char c = single_escape(rest[0]); c != 0) {
        out += c;
        return 1;
    }
    if (rest[0] == '^' && rest.size() >= 2) {
        out += control_of(rest[1]);
        return 2;
    }
    if (rest[0] == 'M' && rest.size() >= 3 && (rest[1] == '-' || rest[1] == '^')) {
        out += with_high_bit(rest[1] == '-' ? rest[2] : control_of(rest[2]));
        return 3;
    }
    return 0;
}

} // namespace

void kofrel::mtree::append_escaped(std::string &out, std::string_view text) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x21 && c <= 0x7e && c != '#' && c != '=' && c != '\\') {
            out += ch;
            continue;
        }
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
}

std::string kofrel::mtree::unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const size_t taken = undo_escape(text.substr(i + 1), out);
        if (taken == 0)
            out += '\\';
        i += taken;
    }
    return out;
}
