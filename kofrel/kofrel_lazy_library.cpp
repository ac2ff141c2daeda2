/*
 * Opening a shared library by its soname on first use; see
 * kofrel_lazy_library.h.  RTLD_NOW resolves everything the library needs
 * while it is opened, so that a broken installation fails here, with a
 * message, and not at some later call; RTLD_LOCAL keeps its symbols out
 * of the process's global scope, where they could capture another
 * library's references.
 */
#include "kofrel_lazy_library.h"

#include <dlfcn.h>
#include <new>

namespace kofrel {

void lazy_library::fail(std::initializer_list<const char *> reason) noexcept {
    failed_ = true;
    try {
        failure_ = std::string(name_) + " is not available (";
        for (const char *piece : reason)
            failure_ += piece;
        failure_ += ')';
    } catch (const std::bad_alloc &) {
        failure_.clear();
    }
}

void *lazy_library::find(const char *symbol) noexcept {
    if (failed_)
        return nullptr;
    if (handle_ == nullptr) {
        handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            const char *reason = dlerror();
            fail({reason != nullptr ? reason : soname_});
            return nullptr;
        }
    }
    /* dlsym finds a versioned symbol's default version: the one a link
     * against the same library would have bound. */
    void *address = dlsym(handle_, symbol);
    if (address == nullptr)
        fail({soname_, " has no function ", symbol});
    return address;
}

} // namespace kofrel
