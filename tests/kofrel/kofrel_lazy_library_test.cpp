// Libraries opened on first use: a library or function that is not there
// gives a clean failure (and no call through a null pointer), and threads
// that race to the first use of libcrypto and libxml2 all get working
// functions.  The other tests load only tables of their own, so the race
// below is the process's first use of both however the tests are run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "kofrel_crypto_functions.h"
#include "kofrel_lazy_library.h"
#include "kofrel_mtree_private.h"
#include "kofrel_read_support_format_xar_private.h"
#include "kofrel_xml_functions.h"

namespace {

namespace mt = kofrel::mtree;
namespace xar = kofrel::xar;

constexpr const char *missing_soname = "libkofrel-test-no-such-library.so.0";

/* The file zlib was loaded from: a library that is there but has none of
 * the functions asked for. */
std::string zlib_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&zlibVersion), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

TEST(LazyLibrary, AMissingLibraryOrFunctionFailsWithTheReason) {
    const std::string zlib = zlib_path();
    ASSERT_FALSE(zlib.empty());
    const struct {
        std::string soname;
        std::string reason;
    } cases[] = {
        {missing_soname, std::string(missing_soname) + ": cannot open shared object file"},
        {zlib, zlib + " has no function no_such_function"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soname);
        kofrel::lazy_library library(c.soname.c_str(), "libtest");
        decltype(&zlibVersion) function = &zlibVersion;
        EXPECT_FALSE(library.bind(function, "no_such_function"));
        EXPECT_EQ(function, nullptr);
        const std::string failure = library.failure();
        EXPECT_EQ(failure.rfind("libtest is not available (" + c.reason, 0), 0u) << failure;
        EXPECT_EQ(failure.back(), ')');
        // Later binds fail too, even of functions the library has, and the
        // first reason is kept.
        decltype(&zlibVersion) version = nullptr;
        EXPECT_FALSE(library.bind(version, "zlibVersion"));
        EXPECT_EQ(version, nullptr);
        EXPECT_EQ(library.failure(), failure);
    }
}

TEST(LazyLibrary, TablesFromALibraryThatIsNotThereSayWhyAndCallNothing) {
    // A table whose library is missing must not call into it: the XML
    // table would initialise the parser through a null pointer.
    const std::string zlib = zlib_path();
    for (const std::string &soname : {std::string(missing_soname), zlib}) {
        SCOPED_TRACE(soname);
        const kofrel::crypto_functions crypto = kofrel::load_crypto_functions(soname.c_str());
        EXPECT_FALSE(crypto.available);
        EXPECT_EQ(crypto.failure.rfind("libcrypto is not available (" + soname, 0), 0u)
            << crypto.failure;
        const kofrel::xml_functions xml = kofrel::load_xml_functions(soname.c_str());
        EXPECT_FALSE(xml.available);
        EXPECT_EQ(xml.failure.rfind("libxml2 is not available (" + soname, 0), 0u) << xml.failure;
    }
}

/* ---- First use from many threads at once -------------------------------------- */

size_t pull_text(void *context, char *buffer, size_t size) {
    auto *text = static_cast<std::string_view *>(context);
    const size_t n = std::min(size, text->size());
    std::memcpy(buffer, text->data(), n);
    text->remove_prefix(n);
    return n;
}

/* What one thread got: the digests of "abc" and the parsed TOC's paths. */
struct thread_result {
    std::vector<std::string> digests;
    std::vector<std::string> paths;
    std::string trouble;
};

std::string hex(const unsigned char *bytes, unsigned length) {
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

/* SHA-256 straight through the table, whose first use this is. */
std::string sha256_of_abc() {
    const kofrel::crypto_functions &c = kofrel::crypto();
    if (!c.available)
        return c.failure;
    EVP_MD_CTX *context = c.EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    const bool done = context != nullptr &&
                      c.EVP_DigestInit_ex(context, c.EVP_sha256(), nullptr) == 1 &&
                      c.EVP_DigestUpdate(context, "abc", 3) == 1 &&
                      c.EVP_DigestFinal_ex(context, digest, &length) == 1;
    c.EVP_MD_CTX_free(context);
    return done ? hex(digest, length) : "no digest";
}

void digest_and_parse(thread_result &out) {
    out.digests.push_back(sha256_of_abc());
    // The mtree sums: fetched methods, RIPEMD-160 through the legacy
    // provider where the default one lacks it.
    mt::running_sums sums;
    const mt::digest_kind *missing = nullptr;
    if (!sums.start(mt::key_md5 | mt::key_rmd160, &missing)) {
        out.trouble = missing != nullptr ? missing->keyword : "no memory";
        return;
    }
    sums.update("abc", 3);
    for (const char *name : {"md5", "rmd160"})
        out.digests.push_back(sums.hex_digest(*mt::digest_named(name)));

    // The TOC parser's first step is the first use of the XML table.
    std::string_view text = "<?xml version=\"1.0\"?><xar><toc>"
                            "<file id=\"1\"><name>dir</name><type>directory</type>"
                            "<file id=\"2\"><name>f</name></file></file>"
                            "</toc></xar>";
    xar::toc toc;
    const xar::toc_outcome o = xar::parse_toc(pull_text, &text, 0, toc);
    if (o.status != xar::toc_status::ok) {
        out.trouble = "TOC: " + o.message;
        return;
    }
    for (uint32_t i = 0; i < toc.files.size(); ++i)
        out.paths.push_back(xar::build_path(toc, i).path);
}

TEST(LazyLibraries, ThreadsRacingToTheFirstUseAllGetWorkingFunctions) {
    constexpr int thread_count = 12;
    std::vector<thread_result> results(thread_count);
    std::latch go(thread_count);
    {
        std::vector<std::jthread> threads;
        for (thread_result &r : results)
            threads.emplace_back([&go, &r] {
                go.arrive_and_wait();
                digest_and_parse(r);
            });
    }
    const std::vector<std::string> digests = {
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "900150983cd24fb0d6963f7d28e17f72",
        "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc",
    };
    const std::vector<std::string> paths = {"dir", "dir/f"};
    for (const thread_result &r : results) {
        EXPECT_EQ(r.trouble, "");
        EXPECT_EQ(r.digests, digests);
        EXPECT_EQ(r.paths, paths);
    }
    EXPECT_TRUE(kofrel::crypto().available) << kofrel::crypto().failure;
    EXPECT_TRUE(kofrel::xml().available) << kofrel::xml().failure;
}

} // namespace
