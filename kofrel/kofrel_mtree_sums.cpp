/*
 * The sums the mtree writer records for regular files: the POSIX cksum
 * CRC, and the MD5, RIPEMD-160 and SHA digests through libcrypto, loaded
 * the first time a digest is asked for.  Without libcrypto every digest
 * is one the library cannot compute.
 *
 * libcrypto 3 keeps RIPEMD-160 in its default provider from 3.0.7 on and
 * in the "legacy" provider before; when the default lookup finds no
 * digest, it is looked up again in a library context of this module's own
 * with both providers loaded, so that the process's own context is left
 * as the program set it.
 */
#include <array>
#include <new>

#include "kofrel_crypto_functions.h"
#include "kofrel_mtree_private.h"
#include "kofrel_read_toolkit.h"

namespace {

using kofrel::crypto;
using kofrel::mtree::digest_kind;

constexpr digest_kind digest_table[] = {
    {"md5digest", kofrel::mtree::key_md5, {"md5", "md5digest", nullptr}, 16, "MD5"},
    {"rmd160digest",
     kofrel::mtree::key_rmd160,
     {"rmd160", "rmd160digest", "ripemd160digest"},
     20,
     "RIPEMD160"},
    {"sha1digest", kofrel::mtree::key_sha1, {"sha1", "sha1digest", nullptr}, 20, "SHA1"},
    {"sha256digest", kofrel::mtree::key_sha256, {"sha256", "sha256digest", nullptr}, 32, "SHA256"},
    {"sha384digest", kofrel::mtree::key_sha384, {"sha384", "sha384digest", nullptr}, 48, "SHA384"},
    {"sha512digest", kofrel::mtree::key_sha512, {"sha512", "sha512digest", nullptr}, 64, "SHA512"},
};
constexpr size_t digest_count = std::size(digest_table);

/* The table of the cksum CRC, MSB first. */
constexpr auto cksum_table = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}();

uint32_t cksum_step(uint32_t crc, unsigned char byte) {
    return (crc << 8) ^ cksum_table[(crc >> 24) ^ byte];
}

/* The digest method libcrypto has under `name`, looked up once for the
 * process; null when it has none. */
const EVP_MD *find_digest(const char *name) {
    const kofrel::crypto_functions &c = crypto();
    if (!c.available)
        return nullptr;
#if OPENSSL_VERSION_MAJOR >= 3
    if (EVP_MD *md = c.EVP_MD_fetch(nullptr, name, nullptr); md != nullptr)
        return md;
    static OSSL_LIB_CTX *const legacy_context = [&c] {
        OSSL_LIB_CTX *context = c.OSSL_LIB_CTX_new();
        if (context != nullptr) {
            c.OSSL_PROVIDER_load(context, "default");
            c.OSSL_PROVIDER_load(context, "legacy");
        }
        return context;
    }();
    return legacy_context != nullptr ? c.EVP_MD_fetch(legacy_context, name, nullptr) : nullptr;
#else
    return c.EVP_get_digestbyname(name);
#endif
}

/* Each kind's method, fetched the first time it is asked for. */
const EVP_MD *digest_method(size_t index) {
    static const std::array<const EVP_MD *, digest_count> methods = [] {
        std::array<const EVP_MD *, digest_count> found{};
        for (size_t i = 0; i < digest_count; ++i)
            found[i] = find_digest(digest_table[i].library_name);
        return found;
    }();
    return methods[index];
}

struct md_context_deleter {
    void operator()(EVP_MD_CTX *context) const noexcept { crypto().EVP_MD_CTX_free(context); }
};
using md_context_ptr = std::unique_ptr<EVP_MD_CTX, md_context_deleter>;

size_t index_of(const digest_kind &kind) { return static_cast<size_t>(&kind - digest_table); }

} // namespace

namespace kofrel::mtree {

std::span<const digest_kind> digest_kinds() { return digest_table; }

const digest_kind *digest_named(std::string_view name) {
    for (const digest_kind &kind : digest_table)
        for (const char *n : kind.names)
            if (n != nullptr && name == n)
                return &kind;
    return nullptr;
}

bool is_digest_text(const digest_kind &kind, std::string_view text) {
    if (text.size() != kind.length * 2)
        return false;
    for (const char c : text)
        if (kofrel::hex_digit_values[static_cast<unsigned char>(c)] < 0)
            return false;
    return true;
}

void posix_cksum::update(const void *bytes, size_t length) {
    const auto *p = static_cast<const unsigned char *>(bytes);
    uint32_t crc = crc_;
    for (size_t i = 0; i < length; ++i)
        crc = cksum_step(crc, p[i]);
    crc_ = crc;
    length_ += length;
}

uint32_t posix_cksum::finish() const {
    uint32_t crc = crc_;
    for (uint64_t rest = length_; rest != 0; rest >>= 8)
        crc = cksum_step(crc, static_cast<unsigned char>(rest & 0xff));
    return ~crc;
}

struct running_sums::contexts {
    std::array<md_context_ptr, digest_count> running;
};

running_sums::running_sums() = default;
running_sums::~running_sums() = default;

bool running_sums::start(unsigned keys, const digest_kind **missing) {
    keys_ = 0;
    cksum_ = posix_cksum{};
    *missing = nullptr;
    if (!contexts_) {
        try {
            contexts_ = std::make_unique<contexts>();
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    for (size_t i = 0; i < digest_count; ++i) {
        md_context_ptr &context = contexts_->running[i];
        if ((keys & digest_table[i].key) == 0)
            continue;
        /* A method found means libcrypto is there. */
        const EVP_MD *method = digest_method(i);
        if (method != nullptr && !context)
            context.reset(crypto().EVP_MD_CTX_new());
        if (method == nullptr || !context ||
            crypto().EVP_DigestInit_ex(context.get(), method, nullptr) != 1) {
            *missing = &digest_table[i];
            return false;
        }
    }
    keys_ = keys;
    return true;
}

void running_sums::update(const void *bytes, size_t length) {
    if ((keys_ & key_cksum) != 0)
        cksum_.update(bytes, length);
    for (size_t i = 0; i < digest_count; ++i)
        if ((keys_ & digest_table[i].key) != 0)
            crypto().EVP_DigestUpdate(contexts_->running[i].get(), bytes, length);
}

std::string running_sums::hex_digest(const digest_kind &kind) {
    static constexpr char digits[] = "0123456789abcdef";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    crypto().EVP_DigestFinal_ex(contexts_->running[index_of(kind)].get(), digest, &length);
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

} // namespace kofrel::mtree
