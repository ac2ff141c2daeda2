/*
 * The libxml2 functions, loaded on first use; see kofrel_xml_functions.h.
 * KOFREL_LIBXML2_SONAME is the soname of the library the build found,
 * given by the build: libxml2 has changed it between releases.
 */
#include "kofrel_xml_functions.h"

#include "kofrel_lazy_library.h"

namespace kofrel {

xml_functions load_xml_functions(const char *soname) noexcept {
    lazy_library library(soname, "libxml2");
    xml_functions f;
    KOFREL_BIND_FUNCTION(library, f, xmlInitParser);
    KOFREL_BIND_FUNCTION(library, f, xmlReaderForIO);
    KOFREL_BIND_FUNCTION(library, f, xmlFreeTextReader);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderSetErrorHandler);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderRead);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderNodeType);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderIsEmptyElement);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderConstLocalName);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderConstValue);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderMoveToFirstAttribute);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderMoveToNextAttribute);
    KOFREL_BIND_FUNCTION(library, f, xmlTextReaderMoveToElement);
    f.available = library.ok();
    f.failure = library.take_failure();
    /* The parser's global state is set up here, before any thread can
     * make a reader: libxml2 does not guard its own first use. */
    if (f.available)
        f.xmlInitParser();
    return f;
}

const xml_functions &xml() noexcept {
    static const xml_functions functions = load_xml_functions(KOFREL_LIBXML2_SONAME);
    return functions;
}

} // namespace kofrel
