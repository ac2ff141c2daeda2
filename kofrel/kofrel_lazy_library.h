/*
 * kofrel_lazy_library.h: internal to the library.
 *
 * A shared library that only a few formats need, opened by its soname the
 * first time one of its functions is bound instead of by the loader at
 * every start: most runs never touch it, and loading and relocating it
 * (with what it pulls in) costs more than a short run does.
 *
 * An object fills one table of function pointers, and the table is meant
 * to be a function-local static, which makes the loading happen once for
 * the process and safe when threads race to the first use:
 *
 *     const xml_functions &xml() {
 *         static const xml_functions functions = load_xml_functions(SONAME);
 *         return functions;
 *     }
 *
 * The handle is never closed, so the functions stay valid for the life of
 * the process (and the sanitizers see no leak: the loader keeps it).
 */
#ifndef KOFREL_LAZY_LIBRARY_H_INCLUDED
#define KOFREL_LAZY_LIBRARY_H_INCLUDED

#include <initializer_list>
#include <string>
#include <utility>

namespace kofrel {

class lazy_library {
public:
    /* `name` is what messages call the library ("libxml2").  Both texts
     * must outlive the object. */
    lazy_library(const char *soname, const char *name) noexcept : soname_(soname), name_(name) {}
    lazy_library(const lazy_library &) = delete;
    lazy_library &operator=(const lazy_library &) = delete;

    /* Points `slot` at the library's function `symbol`, opening the library
     * on the first call.  Once the library could not be opened, or lacked a
     * function, every later call fails too and leaves `slot` null. */
    template <class Function>
    bool bind(Function *&slot, const char *symbol) noexcept {
        slot = reinterpret_cast<Function *>(find(symbol));
        return slot != nullptr;
    }

    /* Whether every bind so far succeeded. */
    bool ok() const { return !failed_; }
    /* After a failure, "NAME is not available (WHY)" with the reason for
     * the first one (the loader's when the library could not be opened);
     * empty while all went well, or when memory for the text ran out. */
    const std::string &failure() const { return failure_; }
    /* The same text, moved out: for the table that keeps it. */
    std::string take_failure() noexcept { return std::move(failure_); }

private:
    void *find(const char *symbol) noexcept;
    void fail(std::initializer_list<const char *> reason) noexcept;

    const char *soname_;
    const char *name_;
    void *handle_ = nullptr;
    bool failed_ = false;
    std::string failure_;
};

} // namespace kofrel

/* Binds the table member named after a library function to that function:
 * one name for both, so that the member's type (declared from the real
 * function with decltype) and the symbol looked up cannot drift apart. */
#define KOFREL_BIND_FUNCTION(library, table, function) (library).bind((table).function, #function)

#endif /* KOFREL_LAZY_LIBRARY_H_INCLUDED */
