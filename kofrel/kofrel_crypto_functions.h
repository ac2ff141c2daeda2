/*
 * kofrel_crypto_functions.h: internal to the library.
 *
 * The libcrypto functions of the mtree writer's digests and the xar
 * reader's checksums, taken from the library on first use (see
 * kofrel_lazy_library.h).  Each member is named after the function it
 * points to and typed from that function's declaration, so that the
 * compiler checks every call against the real header:
 *
 *     const kofrel::crypto_functions &c = kofrel::crypto();
 *     if (!c.available)
 *         ... report c.failure ...
 *     c.EVP_DigestUpdate(context, bytes, length);
 */
#ifndef KOFREL_CRYPTO_FUNCTIONS_H_INCLUDED
#define KOFREL_CRYPTO_FUNCTIONS_H_INCLUDED

#include <string>

#include <openssl/evp.h>
#include <openssl/opensslv.h>
#if OPENSSL_VERSION_MAJOR >= 3
#include <openssl/provider.h>
#endif

namespace kofrel {

struct crypto_functions {
    /* Whether every function below was found; if not, failure says why
     * (unless memory for the text ran out). */
    bool available = false;
    std::string failure;

    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new = nullptr;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free = nullptr;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex = nullptr;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate = nullptr;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex = nullptr;
    decltype(&::EVP_md5) EVP_md5 = nullptr;
    decltype(&::EVP_sha1) EVP_sha1 = nullptr;
    decltype(&::EVP_sha256) EVP_sha256 = nullptr;
    decltype(&::EVP_sha512) EVP_sha512 = nullptr;
#if OPENSSL_VERSION_MAJOR >= 3
    decltype(&::EVP_MD_fetch) EVP_MD_fetch = nullptr;
    decltype(&::OSSL_LIB_CTX_new) OSSL_LIB_CTX_new = nullptr;
    decltype(&::OSSL_PROVIDER_load) OSSL_PROVIDER_load = nullptr;
#else
    decltype(&::EVP_get_digestbyname) EVP_get_digestbyname = nullptr;
#endif
};

/* The process's table, loaded on the first call from the libcrypto the
 * build was configured with. */
const crypto_functions &crypto() noexcept;

/* A table loaded afresh from the library `soname`: what crypto() holds,
 * and for tests, which name another library. */
crypto_functions load_crypto_functions(const char *soname) noexcept;

} // namespace kofrel

#endif /* KOFREL_CRYPTO_FUNCTIONS_H_INCLUDED */
