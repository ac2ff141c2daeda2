/*
 * The libcrypto functions, loaded on first use; see
 * kofrel_crypto_functions.h.  KOFREL_LIBCRYPTO_SONAME is the soname of the
 * library the build found, given by the build.
 */
#include "kofrel_crypto_functions.h"

#include "kofrel_lazy_library.h"

namespace kofrel {

crypto_functions load_crypto_functions(const char *soname) noexcept {
    lazy_library library(soname, "libcrypto");
    crypto_functions f;
    KOFREL_BIND_FUNCTION(library, f, EVP_MD_CTX_new);
    KOFREL_BIND_FUNCTION(library, f, EVP_MD_CTX_free);
    KOFREL_BIND_FUNCTION(library, f, EVP_DigestInit_ex);
    KOFREL_BIND_FUNCTION(library, f, EVP_DigestUpdate);
    KOFREL_BIND_FUNCTION(library, f, EVP_DigestFinal_ex);
    KOFREL_BIND_FUNCTION(library, f, EVP_md5);
    KOFREL_BIND_FUNCTION(library, f, EVP_sha1);
    KOFREL_BIND_FUNCTION(library, f, EVP_sha256);
    KOFREL_BIND_FUNCTION(library, f, EVP_sha512);
#if OPENSSL_VERSION_MAJOR >= 3
    // The branches must match those around the members of crypto_functions: each of these pointers
    // exists there only under the same version test.
    KOFREL_BIND_FUNCTION(library, f, EVP_MD_fetch);
    KOFREL_BIND_FUNCTION(library, f, OSSL_LIB_CTX_new);
    KOFREL_BIND_FUNCTION(library, f, OSSL_PROVIDER_load);
#else
    KOFREL_BIND_FUNCTION(library, f, EVP_get_digestbyname);
#endif
    // Read after the last bind, so that the result covers the whole table; a function added to the
    // struct has to be bound above this line.
    f.available = library.ok();
    f.failure = library.take_failure();
    return f;
}

const crypto_functions &crypto() noexcept {
    // Initialised once, even when several threads make the first call together. A failed load is
    // kept as well: later calls return the same table with available false and do not try again.
    static const crypto_functions functions = load_crypto_functions(KOFREL_LIBCRYPTO_SONAME);
    return functions;
}

} // namespace kofrel
