/*
 * kofrel_xml_functions.h: internal to the library.
 *
 * The libxml2 functions of the xar reader's table of contents, taken from
 * the library on first use (see kofrel_lazy_library.h), with the parser
 * initialised once when they are.  As in kofrel_crypto_functions.h, each
 * member is named after the function it points to and typed from that
 * function's declaration.
 */
#ifndef KOFREL_XML_FUNCTIONS_H_INCLUDED
#define KOFREL_XML_FUNCTIONS_H_INCLUDED

#include <string>

#include <libxml/xmlreader.h>

namespace kofrel {

struct xml_functions {
    /* Whether every function below was found; if not, failure says why
     * (unless memory for the text ran out). */
    bool available = false;
    std::string failure;

    decltype(&::xmlInitParser) xmlInitParser = nullptr;
    decltype(&::xmlReaderForIO) xmlReaderForIO = nullptr;
    decltype(&::xmlFreeTextReader) xmlFreeTextReader = nullptr;
    decltype(&::xmlTextReaderSetErrorHandler) xmlTextReaderSetErrorHandler = nullptr;
    decltype(&::xmlTextReaderRead) xmlTextReaderRead = nullptr;
    decltype(&::xmlTextReaderNodeType) xmlTextReaderNodeType = nullptr;
    decltype(&::xmlTextReaderIsEmptyElement) xmlTextReaderIsEmptyElement = nullptr;
    decltype(&::xmlTextReaderConstLocalName) xmlTextReaderConstLocalName = nullptr;
    decltype(&::xmlTextReaderConstValue) xmlTextReaderConstValue = nullptr;
    decltype(&::xmlTextReaderMoveToFirstAttribute) xmlTextReaderMoveToFirstAttribute = nullptr;
    decltype(&::xmlTextReaderMoveToNextAttribute) xmlTextReaderMoveToNextAttribute = nullptr;
    decltype(&::xmlTextReaderMoveToElement) xmlTextReaderMoveToElement = nullptr;
};

/* The process's table, loaded (and the parser initialised) on the first
 * call from the libxml2 the build was configured with. */
const xml_functions &xml() noexcept;

/* A table loaded afresh from the library `soname`, the parser initialised
 * when every function was found: what xml() holds, and for tests, which
 * name another library. */
xml_functions load_xml_functions(const char *soname) noexcept;

} // namespace kofrel

#endif /* KOFREL_XML_FUNCTIONS_H_INCLUDED */
