// The escaping printer of both programs: which bytes are escaped and how,
// in each locale, across the printer's internal write boundaries, and the
// newlines a format ends with.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <string>

#include "escape.h"

namespace {

/* Runs the body with the UTF-8 locale and collects what kofe_safe_fprintf
 * writes. */
template <typename Body> std::string printed(Body body) {
    std::setlocale(LC_ALL, "C.UTF-8");
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    body(stream);
    std::fclose(stream);
    std::string out(data, size);
    std::free(data);
    std::setlocale(LC_ALL, "C");
    return out;
}

std::string escaped(const std::string &name) {
    return printed([&](FILE *stream) { kofe_safe_fprintf(stream, "%s", name.c_str()); });
}

TEST(ExpandChar, EscapesEverythingUnprintable) {
    struct {
        unsigned char byte;
        const char *stored;
    } const cases[] = {
        {'a', "a"},      {' ', " "},      {'~', "~"},     {'\\', "\\\\"}, {7, "\\a"},
        {8, "\\b"},      {9, "\\t"},      {10, "\\n"},    {11, "\\v"},    {12, "\\f"},
        {13, "\\r"},     {0, "\\000"},    {0x1b, "\\033"}, {0x7f, "\\177"}, {0x80, "\\200"},
        {0xff, "\\377"},
    };
    for (const auto &c : cases) {
        char buffer[8] = "xxxxxxx";
        int n = kofe_expand_char(buffer, 2, c.byte);
        EXPECT_EQ(std::string(buffer + 2, static_cast<size_t>(n)), c.stored) << int(c.byte);
        EXPECT_EQ(std::string(buffer, 2), "xx"); /* stored at the offset */
    }
}

TEST(SafePrint, EscapesControlsBackslashesAndBadBytes) {
    struct {
        std::string name, shown;
    } const cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"line\nbreak", "line\\nbreak"},
        {"tab\there\r", "tab\\there\\r"},
        {"back\\slash", "back\\\\slash"},
        {"esc\x1b[2J", "esc\\033[2J"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},            /* valid UTF-8 stays */
        {"\xe2\x82\xac!", "\xe2\x82\xac!"},
        {"nel\xc2\x85", "nel\\302\\205"},          /* decodes, not printable */
        /* After an undecodable byte every byte is taken on its own. */
        {"a\xff" "b\xc3\xa9", "a\\377b\\303\\251"},
        {"\xc3" "abc", "\\303abc"},                /* cut-off sequence */
        {"end\xe2\x82", "end\\342\\202"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.name), c.shown) << c.name;
}

/* The escaping rule spelled out one conversion at a time, to hold the
 * printer's shortcuts against. */
std::string escaped_by_rule(const std::string &text) {
    std::string out;
    char piece[8];
    std::mbstate_t state{};
    bool trust = true;
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        wchar_t wc = 0;
        const size_t n = trust ? std::mbrtowc(&wc, text.data() + i, text.size() - i, &state)
                               : static_cast<size_t>(-1);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            out.append(piece, static_cast<size_t>(kofe_expand_char(piece, 0, byte)));
            trust = false;
        } else {
            length = n == 0 ? 1 : n;
            if (std::iswprint(static_cast<wint_t>(wc)) && wc != L'\\')
                out.append(text, i, length);
            else
                for (size_t k = 0; k < length; ++k)
                    out.append(piece, static_cast<size_t>(kofe_expand_char(
                                          piece, 0, static_cast<unsigned char>(text[i + k]))));
        }
        i += length;
    }
    return out;
}

/* Names pieced together from plain runs, escapes and multibyte text, long
 * enough to cross the printer's internal write boundaries, in a UTF-8
 * locale and then in the C locale (the printer must notice the change). */
TEST(SafePrint, MatchesTheRuleOnMixedNamesInEachLocale) {
    const char *const pieces[] = {"a", "plain-run_of.text ", "\\", "\n", "\x7f",
                                  "\xc3\xa9", "\xe2\x82\xac", "\xc2\x85", "\xff", "\xc3"};
    const std::string long_run(240, 'x');
    uint32_t seed = 7;
    for (const char *locale : {"C.UTF-8", "C", "C.UTF-8"}) {
        for (int round = 0; round < 300; ++round) {
            std::string name;
            const int count = 1 + round % 40;
            for (int k = 0; k < count; ++k) {
                seed = seed * 1103515245 + 12345;
                const size_t which = (seed >> 16) % (std::size(pieces) + 1);
                name += which == std::size(pieces) ? long_run : std::string(pieces[which]);
            }
            ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
            const std::string expected = escaped_by_rule(name);
            char *data = nullptr;
            size_t size = 0;
            FILE *stream = open_memstream(&data, &size);
            kofe_safe_fprintf(stream, "%s", name.c_str());
            std::fclose(stream);
            const std::string out(data, size);
            std::free(data);
            std::setlocale(LC_ALL, "C");
            ASSERT_EQ(out, expected) << locale << ": " << testing::PrintToString(name);
        }
    }
}

TEST(SafePrint, EmbeddedNulFromFormat) {
    std::string out = printed([](FILE *stream) { kofe_safe_fprintf(stream, "a%cb", 0); });
    EXPECT_EQ(out, "a\\000b");
}

TEST(SafePrint, LongTextIsPrintedWhole) {
    std::string name(1000, 'n');
    name += "\n";
    EXPECT_EQ(escaped(name), std::string(1000, 'n') + "\\n");

    /* Escapes that cross the internal write boundaries. */
    std::string controls(300, '\x01');
    std::string shown;
    for (int i = 0; i < 300; ++i)
        shown += "\\001";
    EXPECT_EQ(escaped(controls), shown);

    std::string multibyte;
    for (int i = 0; i < 200; ++i)
        multibyte += "\xe2\x82\xac";
    EXPECT_EQ(escaped(multibyte + "\xff" + "x"), multibyte + "\\377x");

    std::string formatted = printed([](FILE *stream) {
        kofe_safe_fprintf(stream, "%s=%d", std::string(400, 'v').c_str(), 42);
    });
    EXPECT_EQ(formatted, std::string(400, 'v') + "=42");
}

/* Newlines the format ends with are the caller's line ends; every other
 * newline, from an argument or inside the format, is escaped. */
TEST(SafePrint, KeepsOnlyTheNewlinesTheFormatEndsWith) {
    struct {
        const char *format, *argument, *shown;
    } const cases[] = {
        {"could not chdir to '%s'\n", "dir", "could not chdir to 'dir'\n"},
        {"%s\n", "a\n", "a\\n\n"},
        {"%s\n\n", "a\x1b", "a\\033\n\n"},
        {"%s", "a\n", "a\\n"},
        {"head\n%s", "b", "head\\nb"},
        {"[%s]", "\n", "[\\n]"},
    };
    for (const auto &c : cases) {
        const std::string out = printed(
            [&](FILE *stream) { kofe_safe_fprintf(stream, c.format, c.argument); });
        EXPECT_EQ(out, c.shown) << c.format;
    }
}

} // namespace
