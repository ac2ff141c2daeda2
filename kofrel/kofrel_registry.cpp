/*
 * The tables of formats and compression filters, and what is derived from
 * them.  A row whose reader or writer is not built yet keeps its codes and
 * names, so that choosing it is refused by name and not as unknown.
 */
#include <algorithm>
#include <cerrno>
#include <climits>

#include "kofrel_registry.h"
#include "kofrel_write_private.h"

namespace kofrel {

namespace {

/* Places in the front ends' lists of formats: strunk's "--format
 * {ustar|pax|cpio|shar}", mirrel's "--format {odc|newc|ustar}". */
constexpr row_name listed(const char *text, int strunk_place, int mirrel_place) {
    return {text, strunk_place, mirrel_place};
}

/* Ranks in bidding: cpio before empty before tar before zip; rows without
 * a reader have none.  ISO 9660 goes last: its bid looks 48 KiB ahead,
 * where the others need a few bytes, and no other format's bid can match
 * its descriptors. */
constexpr int CPIO_RANK = 1, EMPTY_RANK = 2, TAR_RANK = 3, ZIP_RANK = 4, ISO9660_RANK = 5,
              NO_READER = 0;
/* ar's eight-byte magic ties with no other reader's bid. */
constexpr int AR_RANK = 6;
/* xar's header (magic, size, version) ties with no other reader's bid. */
constexpr int XAR_RANK = 7;
/* mtree recognises text by its keywords when it has no signature: last. */
constexpr int MTREE_RANK = 9;

const format_row format_table[] = {
    /* description, code, write codes, names, reader, writer, bid rank */
    {"cpio odc", KOFREL_FORMAT_CPIO_POSIX, {KOFREL_FORMAT_CPIO_POSIX, KOFREL_FORMAT_CPIO},
     {listed("odc", 0, 1), listed("cpio", 3, 0)}, kofrel_read_support_format_cpio,
     kofrel_write_set_format_cpio, CPIO_RANK},
    {"cpio newc", KOFREL_FORMAT_CPIO_SVR4_NOCRC, {KOFREL_FORMAT_CPIO_SVR4_NOCRC},
     {listed("newc", 0, 2)}, kofrel_read_support_format_cpio, kofrel_write_set_format_cpio_newc,
     CPIO_RANK},
    {"empty", KOFREL_FORMAT_EMPTY, {}, {}, kofrel_read_support_format_empty, nullptr, EMPTY_RANK},
    {"ustar", KOFREL_FORMAT_TAR_USTAR, {KOFREL_FORMAT_TAR_USTAR}, {listed("ustar", 1, 3)},
     kofrel_read_support_format_tar, kofrel_write_set_format_ustar, TAR_RANK},
    {"pax", KOFREL_FORMAT_TAR_PAX_INTERCHANGE, {KOFREL_FORMAT_TAR_PAX_INTERCHANGE},
     {listed("pax", 2, 0), {"posix"}}, kofrel_read_support_format_tar,
     kofrel_write_set_format_pax, TAR_RANK},
    {"restricted pax", KOFREL_FORMAT_TAR_PAX_RESTRICTED,
     {KOFREL_FORMAT_TAR_PAX_RESTRICTED, KOFREL_FORMAT_TAR}, {}, kofrel_read_support_format_tar,
     kofrel_write_set_format_pax_restricted, TAR_RANK},
    {"GNU tar", KOFREL_FORMAT_TAR_GNUTAR, {}, {}, kofrel_read_support_format_tar, nullptr,
     TAR_RANK},
    {"mtree", KOFREL_FORMAT_MTREE, {KOFREL_FORMAT_MTREE}, {{"mtree"}},
     kofrel_read_support_format_mtree, kofrel_write_set_format_mtree, MTREE_RANK},
    {"shar", KOFREL_FORMAT_SHAR_BASE, {KOFREL_FORMAT_SHAR_BASE, KOFREL_FORMAT_SHAR},
     {listed("shar", 4, 0)}, nullptr, kofrel_write_set_format_shar, NO_READER},
    {"shar dump", KOFREL_FORMAT_SHAR_DUMP, {KOFREL_FORMAT_SHAR_DUMP}, {{"shardump"}}, nullptr,
     kofrel_write_set_format_shar_dump, NO_READER},
    {"zip", KOFREL_FORMAT_ZIP, {KOFREL_FORMAT_ZIP}, {{"zip"}}, kofrel_read_support_format_zip,
     kofrel_write_set_format_zip, ZIP_RANK},
    {"ar (BSD)", KOFREL_FORMAT_AR_BSD, {}, {{"ar"}, {"arbsd"}}, kofrel_read_support_format_ar,
     kofrel_write_set_format_ar_bsd, AR_RANK},
    {"ar (GNU/SVR4)", KOFREL_FORMAT_AR_GNU, {}, {{"argnu"}, {"arsvr4"}},
     kofrel_read_support_format_ar, kofrel_write_set_format_ar_svr4, AR_RANK},
    {"iso9660", KOFREL_FORMAT_ISO9660, {}, {}, kofrel_read_support_format_iso9660, nullptr,
     ISO9660_RANK},
    {"xar", KOFREL_FORMAT_XAR, {}, {}, kofrel_read_support_format_xar, nullptr, XAR_RANK},
};

/* Ranks in bidding: compress goes after bzip2, uu and rpm after xz. */
const compression_row compression_table[] = {
    /* name, code, option letters, reader, writer, bid rank */
    {"none", KOFREL_COMPRESSION_NONE, "", nullptr, kofrel_write_set_compression_none, NO_READER},
    {"bzip2", KOFREL_COMPRESSION_BZIP2, "jy", kofrel_read_support_compression_bzip2,
     kofrel_write_set_compression_bzip2, 1},
    {"compress", KOFREL_COMPRESSION_COMPRESS, "Z", kofrel_read_support_compression_compress,
     kofrel_write_set_compression_compress, 2},
    {"gzip", KOFREL_COMPRESSION_GZIP, "z", kofrel_read_support_compression_gzip,
     kofrel_write_set_compression_gzip, 3},
    {"lzma", KOFREL_COMPRESSION_LZMA, "", kofrel_read_support_compression_lzma,
     kofrel_write_set_compression_lzma, 4},
    {"xz", KOFREL_COMPRESSION_XZ, "J", kofrel_read_support_compression_xz,
     kofrel_write_set_compression_xz, 5},
    {"uu", KOFREL_COMPRESSION_UU, "", kofrel_read_support_compression_uu, nullptr, 6},
    {"rpm", KOFREL_COMPRESSION_RPM, "", kofrel_read_support_compression_rpm, nullptr, 7},
    /* Long options only (--zstd, --lz4), as GNU tar has them. */
    {"zstd", KOFREL_COMPRESSION_ZSTD, "", kofrel_read_support_compression_zstd,
     kofrel_write_set_compression_zstd, 8},
    {"lz4", KOFREL_COMPRESSION_LZ4, "", kofrel_read_support_compression_lz4,
     kofrel_write_set_compression_lz4, 9},
    /* An external program needs its command: nothing registers it alone. */
    {"program", KOFREL_COMPRESSION_PROGRAM, "", nullptr, nullptr, NO_READER},
};

/* True when a row before `row` in `rows` has the same reader. */
template <class Row>
bool reader_seen_before(std::span<const Row> rows, const Row &row) {
    return std::any_of(rows.data(), &row, [&](const Row &r) { return r.reader == row.reader; });
}

/* Calls every row's reader once, rank by rank, and in table order within
 * a rank; the worst status. */
template <class Row>
int register_readers(kofrel_handle *h, std::span<const Row> rows) {
    int status = KOFREL_OK;
    int done_rank = INT_MIN;
    for (;;) {
        int rank = INT_MAX;
        for (const Row &row : rows)
            if (row.reader != nullptr && row.bid_rank > done_rank)
                rank = std::min(rank, row.bid_rank);
        if (rank == INT_MAX)
            return status;
        for (const Row &row : rows)
            if (row.reader != nullptr && row.bid_rank == rank && !reader_seen_before(rows, row))
                status = kofrel::worst_status(status, row.reader(h));
        done_rank = rank;
    }
}

int select_compression(kofrel_handle *h, const compression_row &row) {
    if (row.writer == nullptr) {
        kofrel_set_error(h, EINVAL, "Writing the %s compression is not supported yet", row.name);
        return KOFREL_FATAL;
    }
    return row.writer(h);
}

} // namespace

std::span<const format_row> format_rows() { return format_table; }
std::span<const compression_row> compression_rows() { return compression_table; }

const format_row *format_by_code(int code) {
    for (const format_row &row : format_table)
        for (int c : row.write_codes)
            if (c != 0 && c == code)
                return &row;
    return nullptr;
}

const format_row *format_by_name(std::string_view name) {
    for (const format_row &row : format_table)
        for (const row_name &n : row.names)
            if (n.text != nullptr && n.text == name)
                return &row;
    return nullptr;
}

const compression_row *compression_by_code(int code) {
    for (const compression_row &row : compression_table)
        if (row.code == code)
            return &row;
    return nullptr;
}

const compression_row *compression_by_name(std::string_view name) {
    for (const compression_row &row : compression_table)
        if (row.name == name)
            return &row;
    return nullptr;
}

const compression_row *compression_by_letter(int letter) {
    for (const compression_row &row : compression_table)
        if (letter > 0 && letter <= UCHAR_MAX &&
            std::string_view(row.letters).find(static_cast<char>(letter)) != std::string_view::npos)
            return &row;
    return nullptr;
}

int read_support_all_formats(kofrel_handle *h) {
    return register_readers(h, format_rows());
}

int read_support_all_compressions(kofrel_handle *h) {
    return register_readers(h, compression_rows());
}

int write_set_compression_by_code(kofrel_handle *h, int code) {
    kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel::write_set_compression_by_code");
    const compression_row *row = compression_by_code(code);
    if (row == nullptr) {
        kofrel_set_error(h, EINVAL, "No such compression");
        return KOFREL_FATAL;
    }
    return select_compression(h, *row);
}

int write_set_compression_by_name(kofrel_handle *h, const char *name) {
    kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel::write_set_compression_by_name");
    const compression_row *row = name != nullptr ? compression_by_name(name) : nullptr;
    if (row == nullptr) {
        kofrel_set_error(h, EINVAL, "No such compression '%s'", name != nullptr ? name : "");
        return KOFREL_FATAL;
    }
    return select_compression(h, *row);
}

/* The name at `place` in a front end's list; null past its end. */
static const char *listed_at(help_list which, int place) {
    for (const format_row &row : format_table)
        for (const row_name &n : row.names)
            if ((which == help_list::strunk ? n.strunk_place : n.mirrel_place) == place)
                return n.text;
    return nullptr;
}

std::string format_help_list(help_list which) {
    std::string text;
    for (int place = 1; const char *name = listed_at(which, place); ++place) {
        if (place > 1)
            text += '|';
        text += name;
    }
    return text;
}

} // namespace kofrel
