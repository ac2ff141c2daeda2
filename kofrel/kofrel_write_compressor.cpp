/*
 * What the compressors share: the output buffer, the level option and the
 * selection (see kofrel_write_compressor.h).
 */
#include <algorithm>
#include <cstring>
#include <thread>

#include "kofrel_write_compressor.h"

int kofrel_compressor_output::allocate(kofrel_write *a) {
    // Blocked output uses one block as its buffer, so a full buffer is a whole block.
    size = a->bytes_per_block > 0 ? static_cast<size_t>(a->bytes_per_block) : unblocked_size;
    try {
        buffer = std::make_unique_for_overwrite<unsigned char[]>(size);
    } catch (const std::bad_alloc &) {
        kofrel_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return KOFREL_FATAL;
    }
    return KOFREL_OK;
}

int kofrel_compressor_output::write_last_block(kofrel_write *a, size_t held) {
    // An output that ends exactly on a block boundary gets no extra block of zeros.
    if (held == 0)
        return KOFREL_OK;
    const size_t target = kofrel::write_last_block_size(a, held);
    // `held` must not exceed the buffer. The target then fits as well, and without blocking it
    // equals `held`, so nothing is added.
    std::memset(buffer.get() + held, 0, target - held);
    return kofrel::write_client(a, buffer.get(), target);
}

bool kofrel::compression_level_digit(const char *key, const char *value, int *digit) {
    // Exactly one digit passes: "9" gives 9, while "10" is refused and leaves *digit untouched.
    if (std::strcmp(key, "compression-level") != 0 || value == nullptr || value[0] < '0' ||
        value[0] > '9' || value[1] != '\0')
        return false;
    *digit = value[0] - '0';
    return true;
}

bool kofrel::parse_thread_count(const char *value, int *threads) {
    // At most four characters keep the sum at 9999 or below, so it cannot overflow.
    if (value == nullptr || value[0] == '\0' || std::strlen(value) > 4)
        return false;
    int n = 0;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        n = n * 10 + (*p - '0');
    }
    *threads = n;
    return true;
}

unsigned kofrel::compressor_threads(int requested) {
    constexpr unsigned most = 64;
    if (requested > 0)
        return std::min(static_cast<unsigned>(requested), most);
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1.
    return std::clamp(std::thread::hardware_concurrency(), 1U, most);
}

void kofrel::install_compressor(kofrel_write *a, const write_compressor_ops &ops,
                                std::unique_ptr<kofrel_state> config) {
    // The release has to come first, as it would wipe the new config. The handle keeps a pointer
    // to `ops`, which must outlive it.
    kofrel::write_release_compressor(a);
    a->compressor.ops = &ops;
    a->compressor.config = std::move(config);
    a->compression_code = ops.code;
    a->compression_name = ops.name;
}
