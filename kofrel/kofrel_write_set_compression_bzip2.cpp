/*
 * The bzip2 compressor: one bzip2 stream per archive, through libbz2.
 *
 * The steps around the library (set-up, blocking, padding, finish) are
 * kofrel::compressor's, in kofrel_write_compressor.h.
 */
#include <algorithm>
#include <cerrno>
#include <new>

#include <bzlib.h>

#include "kofrel_write_compressor.h"

namespace {

constexpr int MIN_LEVEL = 1;    /* libbz2 has no level 0 */
constexpr int WORK_FACTOR = 30; /* libbz2's default fallback threshold */
constexpr int QUIET = 0;        /* no verbosity */

struct bzip2_compressor final : kofrel::compressor_state {
    static constexpr int default_level = 9; /* block-size factor: 900 kB blocks */
    static constexpr int cleanup_errno = EINVAL;
    bz_stream stream{};
    bool compressing = false; /* BZ2_bzCompressInit succeeded, End owed */

    ~bzip2_compressor() override {
        if (compressing)
            BZ2_bzCompressEnd(&stream);
    }

    /* "compression-level" 0 means the smallest, 1. */
    static int level_for_digit(int digit) { return std::max(MIN_LEVEL, digit); }

    int start(kofrel_write *a, const config &settings) {
        const int bz = BZ2_bzCompressInit(&stream, settings.level, QUIET, WORK_FACTOR);
        if (bz != BZ_OK)
            return compress_setup_failed(a, bz);
        compressing = true;
        return KOFREL_OK;
    }

    /* Runs the compressor over the pending input, handing each full buffer
     * to the client.  Without `finishing` it stops when the input is used
     * up; with it, when libbz2 has written the end of the stream. */
    int run(kofrel_write *a, bool finishing) {
        return kofrel::compressor_run(a, out, stream, finishing, [&] {
            const int r = BZ2_bzCompress(&stream, finishing ? BZ_FINISH : BZ_RUN);
            switch (r) {
            case BZ_RUN_OK:
                return !finishing && stream.avail_in == 0 ? KOFREL_EOF : KOFREL_OK;
            case BZ_FINISH_OK:
                return KOFREL_OK;
            case BZ_STREAM_END:
                return KOFREL_EOF;
            default:
                kofrel_set_error(a, EINVAL,
                                 "Bzip2 compression failed; BZ2_bzCompress() returned %d", r);
                return KOFREL_FATAL;
            }
        });
    }

    bool end_library() {
        compressing = false;
        return BZ2_bzCompressEnd(&stream) == BZ_OK;
    }

    static int no_writer_at_finish(kofrel_write *a) {
        kofrel_set_error(a, EINVAL,
                         "No write callback is registered?\n"
                         "This is probably an internal programming error.");
        return KOFREL_FATAL;
    }

  private:
    static int compress_setup_failed(kofrel_write *a, int bz_status) {
        switch (bz_status) {
        case BZ_PARAM_ERROR:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library: "
                             "invalid setup parameter");
            break;
        case BZ_MEM_ERROR:
            kofrel_set_error(a, ENOMEM,
                             "Internal error initializing compression library: out of memory");
            break;
        case BZ_CONFIG_ERROR:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library: "
                             "mis-compiled library");
            break;
        default:
            kofrel_set_error(a, KOFREL_ERRNO_MISC,
                             "Internal error initializing compression library");
            break;
        }
        return KOFREL_FATAL;
    }
};

using bzip2_steps = kofrel::compressor<bzip2_compressor>;
constexpr kofrel::write_compressor_ops bzip2_ops =
    bzip2_steps::ops("bzip2", KOFREL_COMPRESSION_BZIP2);

} // namespace

extern "C" int kofrel_write_set_compression_bzip2(kofrel_handle *h) {
    kofrel_write *a = kofrel::write_cast(h, KOFREL_STATE_NEW, "kofrel_write_set_compression_bzip2");
    return bzip2_steps::select(a, bzip2_ops);
}
