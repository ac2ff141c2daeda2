/*
 * The xar table of contents: XML parsed with libxml2's streaming reader
 * (loaded on first use, see kofrel_xml_functions.h) into file records,
 * then the checks that need all of them.  See
 * kofrel_read_support_format_xar_private.h.
 *
 * The XML parser never reaches outside the TOC: no DTD is loaded, no
 * entity substituted, no XInclude processed, no network used, and a
 * document type declaration, the only way to entities, is refused when
 * the parser reports it.  The parser's own limits on depth and text
 * length stay in force (no XML_PARSE_HUGE).
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

#include "kofrel_private.h"
#include "kofrel_read_support_format_xar_private.h"
#include "kofrel_read_toolkit.h"
#include "kofrel_xml_functions.h"

namespace kofrel::xar {

namespace {

using kofrel::xml;

constexpr int reader_options = XML_PARSE_NONET;
static_assert((reader_options & (XML_PARSE_NOENT | XML_PARSE_DTDLOAD | XML_PARSE_DTDATTR |
                                 XML_PARSE_DTDVALID | XML_PARSE_XINCLUDE | XML_PARSE_HUGE)) == 0,
              "the TOC's parser must not load, substitute or include anything");

/* ---- Element tree -------------------------------------------------------- */

/* Where the parser stands: the element whose content it reads.  Elements
 * not named in the rules below are ignored with all they contain. */
enum class node : uint8_t {
    // Bottom of the element stack; no element maps to it, so only the root element is looked up
    // against it.
    document,
    xar,
    toc,
    toc_checksum,
    toc_checksum_offset,
    toc_checksum_size,
    file,
    data, /* the file's data */
    ea,   /* one extended attribute */
    // The region_* kinds serve both data and ea. The parent element on the stack decides which
    // heap_region they fill, see region_of.
    region_length,
    region_offset,
    region_size,
    region_encoding,
    region_archived_checksum,
    region_extracted_checksum,
    ea_name,
    ea_fstype,
    ctime,
    mtime,
    atime,
    group,
    gid,
    user,
    uid,
    mode,
    device,
    device_major,
    device_minor,
    deviceno,
    inode,
    link,
    type,
    name,
    acl,
    acl_text, /* noted, not used */
    bsd_flags,
    ext2_flags,
    // Does not appear in child_rules: start_element assigns it when find_flag knows the element.
    // Having no rules of its own, everything below it is ignored.
    flag,
    // Sticky: child_of gives ignored for every descendant, so a known element name inside an
    // unknown element has no effect.
    ignored,
};

// One edge of the element grammar: inside parent, an element with this local name becomes child.
struct child_rule {
    node parent;
    std::string_view element;
    node child;
};

// The same name can mean different things by parent: "name" is node::name in a file but
// node::ea_name in an ea. A new value element needs a rule here, an entry in takes_text and a case
// in apply_text; without the takes_text entry its text is dropped and apply_text is not called for
// it. No value element is a parent here, which lets start_element clear text_ without losing half
// a value.
constexpr child_rule child_rules[] = {
    {node::document, "xar", node::xar},
    {node::xar, "toc", node::toc},
    {node::toc, "checksum", node::toc_checksum},
    {node::toc, "file", node::file},
    {node::toc_checksum, "offset", node::toc_checksum_offset},
    {node::toc_checksum, "size", node::toc_checksum_size},
    {node::file, "file", node::file},
    {node::file, "data", node::data},
    {node::file, "ea", node::ea},
    {node::file, "ctime", node::ctime},
    {node::file, "mtime", node::mtime},
    {node::file, "atime", node::atime},
    {node::file, "group", node::group},
    {node::file, "gid", node::gid},
    {node::file, "user", node::user},
    {node::file, "uid", node::uid},
    {node::file, "mode", node::mode},
    {node::file, "device", node::device},
    {node::file, "deviceno", node::deviceno},
    {node::file, "inode", node::inode},
    {node::file, "link", node::link},
    {node::file, "type", node::type},
    {node::file, "name", node::name},
    {node::file, "acl", node::acl},
    {node::file, "flags", node::bsd_flags},
    {node::file, "ext2", node::ext2_flags},
    {node::data, "length", node::region_length},
    {node::data, "offset", node::region_offset},
    {node::data, "size", node::region_size},
    {node::data, "encoding", node::region_encoding},
    {node::data, "archived-checksum", node::region_archived_checksum},
    {node::data, "extracted-checksum", node::region_extracted_checksum},
    {node::ea, "length", node::region_length},
    {node::ea, "offset", node::region_offset},
    {node::ea, "size", node::region_size},
    {node::ea, "encoding", node::region_encoding},
    {node::ea, "archived-checksum", node::region_archived_checksum},
    {node::ea, "extracted-checksum", node::region_extracted_checksum},
    {node::ea, "name", node::ea_name},
    {node::ea, "fstype", node::ea_fstype},
    {node::device, "major", node::device_major},
    {node::device, "minor", node::device_minor},
    {node::acl, "default", node::acl_text},
    {node::acl, "access", node::acl_text},
    {node::acl, "appleextended", node::acl_text},
};

// Pairs the XML element that stands for a flag with the word appended to file_record::fflags.
struct flag_name {
    std::string_view element;
    std::string_view flag;
};

/* BSD file flags, which also mark the record as having flags. */
constexpr flag_name bsd_flag_names[] = {
    {"UserNoDump", "nodump"},         {"UserImmutable", "uimmutable"},
    {"UserAppend", "uappend"},        {"UserOpaque", "opaque"},
    {"UserNoUnlink", "nouunlink"},    {"SystemArchived", "archived"},
    {"SystemImmutable", "simmutable"}, {"SystemAppend", "sappend"},
    {"SystemNoUnlink", "nosunlink"},  {"SystemSnapshot", "snapshot"},
};

// These go into the same fflags string as the BSD names, but has_fflags is set for the BSD table
// only.
constexpr flag_name ext2_flag_names[] = {
    {"SecureDeletion", "securedeletion"}, {"Undelete", "nouunlink"},
    {"Compress", "compress"},             {"Synchronous", "sync"},
    {"Immutable", "simmutable"},          {"AppendOnly", "sappend"},
    {"NoDump", "nodump"},                 {"NoAtime", "noatime"},
    {"CompDirty", "compdirty"},           {"CompBlock", "comprblk"},
    {"NoCompBlock", "nocomprblk"},        {"CompError", "comperr"},
    {"BTree", "btree"},                   {"HashIndexed", "hashidx"},
    {"iMagic", "imagic"},                 {"Journaled", "journal"},
    {"NoTail", "notail"},                 {"DirSync", "dirsync"},
    {"TopDir", "topdir"},                 {"Reserved", "reserved"},
};

// Linear search by parent and local name; anything without a rule becomes ignored instead of an
// error.
node child_of(node parent, std::string_view element) {
    // No rule has ignored as its parent, so this only saves the scan; the result would be the
    // same.
    if (parent == node::ignored)
        return node::ignored;
    for (const child_rule &rule : child_rules)
        if (rule.parent == parent && rule.element == element)
            return rule.child;
    return node::ignored;
}

// Returns a pointer into one of the static tables, or null when the parent is not a flags element
// or the name is unknown. The lambda is generic because the two tables are arrays of different
// lengths.
const flag_name *find_flag(node parent, std::string_view element) {
    const auto find = [&](const auto &names) -> const flag_name * {
        for (const flag_name &f : names)
            if (f.element == element)
                return &f;
        return nullptr;
    };
    if (parent == node::bsd_flags)
        return find(bsd_flag_names);
    if (parent == node::ext2_flags)
        return find(ext2_flag_names);
    return nullptr;
}

/* Elements whose text the parser keeps until their end tag. */
bool takes_text(node n) {
    // Must agree with the cases of apply_text, which end_element calls for these kinds only.
    // Containers such as data and device are left out, so the white space between their children
    // is dropped, and region_encoding is left out because its value is in an attribute.
    switch (n) {
    case node::toc_checksum_offset:
    case node::toc_checksum_size:
    case node::region_length:
    case node::region_offset:
    case node::region_size:
    case node::region_archived_checksum:
    case node::region_extracted_checksum:
    case node::ea_name:
    case node::ea_fstype:
    case node::ctime:
    case node::mtime:
    case node::atime:
    case node::group:
    case node::gid:
    case node::user:
    case node::uid:
    case node::mode:
    case node::device_major:
    case node::device_minor:
    case node::deviceno:
    case node::inode:
    case node::link:
    case node::type:
    case node::name:
    case node::acl_text: return true;
    default: return false;
    }
}

/* ---- Numbers and text (no I/O) -------------------------------------------- */

constexpr bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/* Pretty-printing writers may put white space around a value. */
std::string_view trimmed(std::string_view text) {
    // The result is a view into the caller's text, so it must not outlive it. Text of nothing but
    // white space gives an empty view.
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return text;
}

/* The leading digits of Base (0 without any), saturated at INT64_MAX, so
 * that an offset or a length too large to be true fails its bound. */
template <unsigned Base>
int64_t leading_number(std::string_view text) {
    size_t i = 0;
    const uint64_t value = kofrel::scan_digits<Base>(trimmed(text), i);
    // Clamping before the cast keeps the result from turning negative: 9223372036854775808, one
    // past INT64_MAX, gives INT64_MAX.
    return value > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value);
}

// Folds ASCII letters only and so does not depend on the locale. The size test must come first,
// because this form of std::equal reads as many characters of b as a has.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

/* Days from 1970-01-01 to the given date of the proleptic Gregorian
 * calendar; a day past its month's end runs into the next month. */
int64_t days_since_epoch(int64_t year, unsigned month, unsigned day) {
    // Counts years from March, so that a leap day is the last day of its year; January and
    // February belong to the year before.
    year -= month <= 2;
    // Division rounded down for negative years too; an era is 400 years, which is always 146097
    // days.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // Worked for 1970-01-01: the year becomes 1969, era 4, year_of_era 369, day_of_year 306,
    // day_of_era 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

/* ---- The parser ------------------------------------------------------------ */

struct frame {
    node kind;
};

// Frees through the function table, since libxml2 is loaded at run time and not linked.
struct reader_deleter {
    void operator()(xmlTextReader *r) const noexcept { xml().xmlFreeTextReader(r); }
};

// State of one parse. run pulls nodes from the reader and step sorts them: a start tag pushes its
// kind on stack_ and creates records, text gathers in text_, and an end tag pops the kind and
// applies the text to the current record. Once the document has ended, hard links and the id order
// are worked out. One object serves one document.
class toc_parser {
public:
    toc_parser(toc &out, int64_t now) : toc_(out), now_(now) {}

    toc_outcome run(xmlTextReader *reader);

    /* The first error the XML reader reported (warnings only while no error
     * came). */
    void note_message(const char *text, bool is_error);

private:
    toc_outcome step(xmlTextReader *reader);
    toc_outcome start_element(xmlTextReader *reader);
    void end_element();
    void take_text(const char *text);
    void apply_text(node kind, node parent);
    void apply_region_text(node kind, heap_region &region);
    void apply_type_text(file_record &f) const;
    void apply_name_text(file_record &f);
    void end_file();
    bool new_record();
    void new_file(xmlTextReader *reader);
    void new_attribute(xmlTextReader *reader);
    void take_link_attribute(file_record &f, std::string_view value);
    void resolve_hard_links();
    void order_by_id();

    // Needs current_file_ to be a real index, which the grammar ensures inside a file element. The
    // reference dies when new_file grows the vector, so do not hold it across that call.
    file_record &current() { return toc_.files[current_file_]; }
    // Any parent other than ea means the file's own data. For ea, current_attribute_ must be the
    // attribute most recently opened in the current file.
    heap_region &region_of(node parent) {
        return parent == node::ea ? current().attributes[current_attribute_].region
                                  : current().data;
    }

    // The caller's object, filled as the parse goes on; after an error it holds whatever records
    // were read so far.
    toc &toc_;
    int64_t now_;
    // One frame per open element, ignored ones included, above a document frame that is never
    // popped.
    std::vector<frame> stack_{frame{node::document}};
    // Innermost open file, or no_record outside any. An index and not a pointer, because files
    // moves when it grows.
    uint32_t current_file_ = no_record;
    size_t current_attribute_ = 0;
    size_t records_ = 0;
    // Text of the value element now open, at most max_element_text bytes, possibly gathered from
    // several nodes.
    std::string text_;
    bool text_overflow_ = false;
    bool name_base64_ = false;
    // Carries the style attribute from a checksum's start tag to its end tag, where the digits are
    // parsed.
    digest pending_digest_ = digest::none;
    /* Hard-link groups by the id of their source, and the sources. */
    std::unordered_map<uint64_t, std::vector<uint32_t>> link_groups_;
    // Indices in document order, each listed once.
    std::vector<uint32_t> link_sources_;
    std::string message_;
    bool message_is_error_ = false;
};

/* The value of the attribute with this local name, if the element has it. */
bool attribute_value(xmlTextReader *reader, std::string_view local_name, std::string &value) {
    // Compares local names, so a namespace prefix does not matter. When nothing matches, value is
    // left as it was.
    const kofrel::xml_functions &lib = xml();
    bool found = false;
    if (lib.xmlTextReaderMoveToFirstAttribute(reader) == 1) {
        do {
            const auto *n = reinterpret_cast<const char *>(lib.xmlTextReaderConstLocalName(reader));
            if (n != nullptr && local_name == n) {
                const auto *v = reinterpret_cast<const char *>(lib.xmlTextReaderConstValue(reader));
                value = v != nullptr ? v : "";
                found = true;
                break;
            }
        } while (lib.xmlTextReaderMoveToNextAttribute(reader) == 1);
        // The search leaves the reader standing on an attribute; this returns it to the element,
        // so that later calls describe the element again.
        lib.xmlTextReaderMoveToElement(reader);
    }
    return found;
}

void toc_parser::note_message(const char *text, bool is_error) {
    // An error, once noted, is final. An earlier warning gives way to the first error, but not to
    // another warning.
    if (message_is_error_ || (!is_error && !message_.empty()))
        return;
    // libxml2 calls into this through toc_message, and an exception must not unwind through its C
    // frames.
    try {
        message_ = text != nullptr ? text : "";
        while (!message_.empty() && is_space(message_.back()))
            message_.pop_back();
    } catch (const std::bad_alloc &) {
        message_.clear();
    }
    // Set even when the text could not be stored, so that run still reports a failure.
    message_is_error_ = is_error;
}

bool toc_parser::new_record() {
    // Counts files and attributes together and refuses before anything is allocated. The limit of
    // 1048576 also keeps every file index within uint32_t and distinct from no_record.
    if (records_ >= max_records)
        return false;
    ++records_;
    return true;
}

void toc_parser::new_file(xmlTextReader *reader) {
    file_record f;
    std::string id;
    // A file without an id keeps 0.
    if (attribute_value(reader, "id", id))
        f.id = static_cast<uint64_t>(leading_number<10>(id));
    // Must be read before current_file_ moves on to the new record; at the top level it is
    // no_record.
    f.parent = current_file_;
    f.atime = f.mtime = now_;
    // May move all the records, which ends every reference taken from current().
    toc_.files.push_back(std::move(f));
    current_file_ = static_cast<uint32_t>(toc_.files.size() - 1);
}

void toc_parser::new_attribute(xmlTextReader *reader) {
    attribute ea;
    std::string id;
    if (attribute_value(reader, "id", id))
        ea.id = static_cast<uint64_t>(leading_number<10>(id));
    current().attributes.push_back(std::move(ea));
    // Holds only until end_file sorts the attributes, by which time the ea element is closed.
    current_attribute_ = current().attributes.size() - 1;
}

/* "original" makes the file a link source; any other value names the
 * source whose group the file joins (0: none). */
void toc_parser::take_link_attribute(file_record &f, std::string_view value) {
    if (value == "original") {
        // A record with a second type element must not enter link_sources_ twice.
        if (!f.link_source)
            link_sources_.push_back(current_file_);
        f.link_source = true;
        return;
    }
    const auto group = static_cast<uint64_t>(leading_number<10>(value));
    // The first group named wins, so a file is listed in one group at most. Group 0 is never
    // created, and a source whose id is 0 therefore finds no members.
    if (group == 0 || f.link_group != 0)
        return;
    f.link_group = group;
    link_groups_[group].push_back(current_file_);
}

toc_outcome toc_parser::start_element(xmlTextReader *reader) {
    const auto *local = reinterpret_cast<const char *>(xml().xmlTextReaderConstLocalName(reader));
    const std::string_view element = local != nullptr ? local : "";
    const node parent = stack_.back().kind;
    node kind = child_of(parent, element);
    // child_of has returned ignored for flag elements, as they are not in child_rules; the lookup
    // here overrides that.
    if (const flag_name *f = find_flag(parent, element)) {
        kind = node::flag;
        // Flag parents occur only directly inside a file, so a current record exists.
        file_record &file = current();
        if (!file.fflags.empty())
            file.fflags += ',';
        // UserNoDump followed by UserImmutable gives "nodump,uimmutable". The start tag alone sets
        // the flag; text inside it is not looked at.
        file.fflags += f->flag;
        if (parent == node::bsd_flags)
            file.presence |= has_fflags;
    }
    // An unknown child inside a value must not wipe what was gathered: a name written as "a", an
    // unknown element, then "b" comes out as "ab".
    if (kind != node::ignored) {
        text_.clear();
        text_overflow_ = false;
    }
    std::string value;
    switch (kind) {
    case node::file:
    case node::ea:
        // Returning before the push leaves the stack without this element, which is harmless as
        // run stops at once.
        if (!new_record())
            return {toc_status::too_many_records, {}};
        if (kind == node::file)
            new_file(reader);
        else
            new_attribute(reader);
        break;
    case node::region_encoding:
        // Without a style attribute the coding stays as it was, which is none for a fresh region.
        if (attribute_value(reader, "style", value))
            region_of(parent).coding = encoding_of_style(value);
        break;
    case node::region_archived_checksum:
    case node::region_extracted_checksum:
        // Assigned for each checksum element, so that one without a style does not inherit the
        // algorithm of the one before.
        pending_digest_ = attribute_value(reader, "style", value) ? digest_of_style(value)
                                                                    : digest::none;
        break;
    case node::type:
        // Attributes can be read only while the reader is on the start tag; the text of the type
        // follows in apply_type_text.
        if (attribute_value(reader, "link", value))
            take_link_attribute(current(), value);
        break;
    case node::name:
        // Reset by every name element, so base64 in one name does not carry over to the next.
        name_base64_ = parent == node::file && attribute_value(reader, "enctype", value) &&
                       value == "base64";
        break;
    default: break;
    }
    // Pushed last, because the code above needs the parent on top. Ignored elements are pushed
    // too, to match their end tags.
    stack_.push_back(frame{kind});
    return {};
}

void toc_parser::take_text(const char *text) {
    if (!takes_text(stack_.back().kind) || text == nullptr)
        return;
    const size_t length = std::strlen(text);
    // Cannot wrap, since text_ never grows past max_element_text. With 65537 bytes held the room
    // is 0, and any further text only sets the overflow flag.
    const size_t room = max_element_text - text_.size();
    if (length > room)
        text_overflow_ = true;
    // A value may arrive in several nodes, for instance around a comment or a CDATA section, hence
    // append.
    text_.append(text, std::min(length, room));
}

// A repeated element overwrites the earlier value. Numbers too large for int64_t arrive here as
// INT64_MAX.
void toc_parser::apply_region_text(node kind, heap_region &region) {
    switch (kind) {
    case node::region_length: region.length = leading_number<10>(text_); break;
    case node::region_offset: region.offset = leading_number<10>(text_); break;
    case node::region_size: region.size = leading_number<10>(text_); break;
    case node::region_archived_checksum:
        region.archived = parse_checksum(pending_digest_, text_);
        break;
    case node::region_extracted_checksum:
        region.extracted = parse_checksum(pending_digest_, text_);
        break;
    default: break;
    }
}

void toc_parser::apply_type_text(file_record &f) const {
    static constexpr std::pair<std::string_view, mode_t> types[] = {
        {"file", S_IFREG},     {"hardlink", S_IFREG},         {"directory", S_IFDIR},
        {"symlink", S_IFLNK},  {"character special", S_IFCHR}, {"block special", S_IFBLK},
        {"socket", S_IFSOCK},  {"fifo", S_IFIFO},
    };
    const std::string_view text = trimmed(text_);
    // "hardlink" gives a regular file, since the link itself comes from the type element's link
    // attribute. An unknown word leaves the type as it was, S_IFREG by default, yet has_type is
    // still set below.
    for (const auto &[name, type] : types)
        if (text == name)
            f.type = type;
    f.presence |= has_type;
}

void toc_parser::apply_name_text(file_record &f) {
    // The name is kept with any white space around it, unlike numbers and types. text_overflow_
    // refers to the text as written, before base64 is decoded.
    f.name = name_base64_ ? decode_base64(text_) : text_;
    // Combined with |=, because the link target reports through the same flag and may have come
    // first.
    f.text_too_long |= text_overflow_;
    f.presence |= has_name;
}

void toc_parser::apply_text(node kind, node parent) {
    file_record *f = current_file_ != no_record ? &current() : nullptr;
    // The checksum elements of the TOC itself stand outside any file, so they are handled before a
    // record is required.
    switch (kind) {
    case node::toc_checksum_offset: toc_.checksum_offset = leading_number<10>(text_); return;
    case node::toc_checksum_size: toc_.checksum_size = leading_number<10>(text_); return;
    default: break;
    }
    if (f == nullptr)
        return;
    switch (kind) {
    case node::region_length:
    case node::region_offset:
    case node::region_size:
    case node::region_archived_checksum:
    case node::region_extracted_checksum:
        apply_region_text(kind, region_of(parent));
        // The conditional is evaluated first and gives the bit to add. A data element that holds
        // none of these five children, or only an encoding, leaves has_data unset.
        f->presence |= parent == node::ea ? has_xattr : has_data;
        break;
    case node::ea_name: f->attributes[current_attribute_].name = text_; break;
    case node::ea_fstype: f->attributes[current_attribute_].fstype = text_; break;
    case node::ctime:
        // Malformed text gives 0, and the record still counts as having a time.
        f->ctime = parse_time(text_);
        f->has_ctime = true;
        f->presence |= has_time;
        break;
    case node::mtime:
        f->mtime = parse_time(text_);
        f->presence |= has_time;
        break;
    case node::atime:
        f->atime = parse_time(text_);
        f->presence |= has_time;
        break;
    // The name and the number share one bit, so has_group means that at least one of them was
    // given; user and uid do the same with has_user.
    case node::group:
        f->gname = text_;
        f->presence |= has_group;
        break;
    case node::gid:
        f->gid = leading_number<10>(text_);
        f->presence |= has_group;
        break;
    case node::user:
        f->uname = text_;
        f->presence |= has_user;
        break;
    case node::uid:
        f->uid = leading_number<10>(text_);
        f->presence |= has_user;
        break;
    // A mode of 100644 is read as octal and masked to 0644, because the file type bits lie above
    // 07777.
    case node::mode:
        /* Permission bits only: the type comes from the type element. */
        f->perm = static_cast<mode_t>(leading_number<8>(text_) & 07777);
        f->presence |= has_mode;
        break;
    case node::device_major:
        f->rdevmajor = leading_number<10>(text_);
        f->presence |= has_devmajor;
        break;
    case node::device_minor:
        f->rdevminor = leading_number<10>(text_);
        f->presence |= has_devminor;
        break;
    // Goes to dev, apart from the major and minor numbers of the device element, which go to
    // rdevmajor and rdevminor.
    case node::deviceno:
        f->dev = leading_number<10>(text_);
        f->presence |= has_dev;
        break;
    case node::inode:
        f->ino = leading_number<10>(text_);
        f->presence |= has_inode;
        break;
    case node::link:
        f->symlink = text_;
        f->text_too_long |= text_overflow_;
        f->presence |= has_symlink;
        break;
    case node::type: apply_type_text(*f); break;
    case node::name:
        if (parent == node::file)
            apply_name_text(*f);
        break;
    case node::acl_text:
        // An empty ACL element does not count as an ACL.
        if (!text_.empty())
            f->presence |= has_acl;
        break;
    default: break;
    }
}

void toc_parser::end_file() {
    file_record &f = current();
    // Attributes with equal ids keep their document order.
    std::stable_sort(f.attributes.begin(), f.attributes.end(),
                     [](const attribute &x, const attribute &y) { return x.id < y.id; });
    const uint32_t parent = f.parent;
    // Counted at the end tag because the type element may come anywhere inside the file. Only
    // direct children count towards subdirs.
    if (S_ISDIR(f.type) && parent != no_record)
        ++toc_.files[parent].subdirs;
    // Back to the enclosing file, whose remaining elements may follow its nested files.
    current_file_ = parent;
}

void toc_parser::end_element() {
    if (stack_.size() <= 1)
        return;
    const node kind = stack_.back().kind;
    // Popped first, so that the top of the stack is the parent apply_text asks for.
    stack_.pop_back();
    if (kind == node::file)
        end_file();
    else if (takes_text(kind))
        apply_text(kind, stack_.back().kind);
}

toc_outcome toc_parser::step(xmlTextReader *reader) {
    switch (xml().xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT: {
        // Asked before start_element, which moves the reader through the attributes.
        const bool empty = xml().xmlTextReaderIsEmptyElement(reader) == 1;
        toc_outcome r = start_element(reader);
        // The reader reports no end tag for an element written as an empty tag; without this call
        // its frame would stay on the stack and every later element would get the wrong parent.
        if (r.status == toc_status::ok && empty)
            end_element();
        return r;
    }
    case XML_READER_TYPE_END_ELEMENT: end_element(); return {};
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
        take_text(reinterpret_cast<const char *>(xml().xmlTextReaderConstValue(reader)));
        return {};
    // The error ends the parse in run, before any element after the declaration is read.
    case XML_READER_TYPE_DOCUMENT_TYPE: return {toc_status::document_type, {}};
    case XML_READER_TYPE_ENTITY_REFERENCE: return {toc_status::entity_reference, {}};
    // Comments and processing instructions are skipped; a value split by one is joined again in
    // take_text.
    default: return {};
    }
}

/* A source of a link group gives the group's members its path as their
 * hard-link target; all of them count the group's links.  A group whose
 * source is missing stays ordinary files. */
void toc_parser::resolve_hard_links() {
    for (const uint32_t source : link_sources_) {
        file_record &s = toc_.files[source];
        const auto group = link_groups_.find(s.id);
        // A source that nobody names keeps nlink 1.
        if (group == link_groups_.end())
            continue;
        std::vector<uint32_t> &members = group->second;
        // A record can be marked as the original and also name its own id; it must not become a
        // link to itself or be counted twice.
        std::erase(members, source);
        // The source counts too: with members 7 and 9 for source 5, all three records get nlink 3.
        const auto links = static_cast<uint32_t>(std::min<size_t>(members.size() + 1, UINT32_MAX));
        s.nlink = links;
        for (const uint32_t m : members) {
            toc_.files[m].nlink = links;
            toc_.files[m].hardlink_source = source;
        }
        // A second source with the same id then finds no group and stays an ordinary file, so the
        // first in document order wins.
        link_groups_.erase(group);
    }
}

void toc_parser::order_by_id() {
    toc_.by_id.resize(toc_.files.size());
    for (uint32_t i = 0; i < toc_.by_id.size(); ++i)
        toc_.by_id[i] = i;
    // Sorts indices, not records: parent, hardlink_source and the link lists all hold positions in
    // files, which must not change.
    std::stable_sort(toc_.by_id.begin(), toc_.by_id.end(),
                     [&](uint32_t x, uint32_t y) { return toc_.files[x].id < toc_.files[y].id; });
}

toc_outcome toc_parser::run(xmlTextReader *reader) {
    int r;
    // The reader returns 1 for each node, 0 at the end of the document and a negative number on
    // failure.
    while ((r = xml().xmlTextReaderRead(reader)) == 1) {
        toc_outcome o = step(reader);
        if (o.status != toc_status::ok)
            return o;
    }
    // An error noted through the message handler fails the parse even if reading reached the end.
    if (r < 0 || message_is_error_)
        return {toc_status::xml_error, message_.empty() ? "malformed document" : message_};
    // Has to wait for the whole document, as a member may come before its source.
    resolve_hard_links();
    order_by_id();
    return {};
}

/* ---- libxml2 glue -------------------------------------------------------------- */

struct source_binding {
    // libxml2 hands its read callback a single pointer, so the source and its context travel
    // together.
    toc_source source;
    void *context;
};

int toc_input(void *context, char *buffer, int length) {
    const auto *b = static_cast<const source_binding *>(context);
    // 0 tells libxml2 that the input has ended. A failed source also returns 0, so the parser sees
    // a document cut short and only the source knows the cause.
    if (length <= 0)
        return 0;
    return static_cast<int>(b->source(b->context, buffer, static_cast<size_t>(length)));
}

void toc_message(void *arg, const char *message, xmlParserSeverities severity,
                            xmlTextReaderLocatorPtr) {
    // Anything else counts as a warning and is replaced by the first error.
    const bool is_error = severity == XML_PARSER_SEVERITY_ERROR ||
                          severity == XML_PARSER_SEVERITY_VALIDITY_ERROR;
    static_cast<toc_parser *>(arg)->note_message(message, is_error);
}

} // namespace

/* ---- Public within the library --------------------------------------------- */

size_t digest_length(digest algorithm) {
    switch (algorithm) {
    case digest::sha1: return 20;
    case digest::md5: return 16;
    case digest::sha256: return 32;
    case digest::sha512: return 64;
    case digest::none: break;
    }
    return 0;
}

int64_t parse_time(std::string_view text) {
    /* YYYY-MM-DDThh:mm:ssZ; the zone letter is not looked at. */
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd";
    // The shape has 19 characters and the text must have exactly one more, so white space around
    // the time makes it 0.
    if (text.size() != shape.size() + 1)
        return 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A d in the shape demands a digit; any other character must match exactly.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return 0;
    }
    // Relies on the shape check above: every position it reads is known to hold a digit.
    const auto number = [&](size_t at, size_t width) {
        unsigned v = 0;
        for (size_t i = at; i < at + width; ++i)
            v = v * 10 + static_cast<unsigned>(text[i] - '0');
        return v;
    };
    const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const unsigned hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // Second 60 is allowed for a leap second and equals the first second of the next minute. Day
    // 31 passes in every month, so 2023-02-31 comes out as 2023-03-03.
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
        return 0;
    // The 64-bit day count makes the whole sum signed, so dates before 1970 come out negative:
    // 1970-01-02T00:00:01Z gives 86401, 1969-12-31T23:59:59Z gives -1.
    return days_since_epoch(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

checksum parse_checksum(digest algorithm, std::string_view text) {
    checksum c;
    c.algorithm = algorithm;
    text = trimmed(text);
    constexpr size_t max_bytes = 64;
    // The length is not compared with the algorithm here: any even number of digits up to 128
    // passes, and empty text gives a well-formed empty value.
    if (text.size() % 2 != 0 || text.size() / 2 > max_bytes) {
        c.well_formed = false;
        return c;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = kofrel::hex_digit_values[static_cast<unsigned char>(text[i])];
        const int low = kofrel::hex_digit_values[static_cast<unsigned char>(text[i + 1])];
        if (high < 0 || low < 0) {
            c.well_formed = false;
            // Drops the bytes already decoded, so an ill-formed checksum carries no partial value.
            c.value.clear();
            return c;
        }
        // "a9" gives 10 * 16 + 9, the byte 169.
        c.value += static_cast<char>(high * 16 + low);
    }
    return c;
}

std::string decode_base64(std::string_view text) {
    // Built at compile time; -1 marks each character outside the alphabet, including "=" and white
    // space.
    static constexpr auto values = [] {
        std::array<int8_t, 256> v{};
        v.fill(-1);
        constexpr std::string_view alphabet =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (size_t i = 0; i < alphabet.size(); ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
        return v;
    }();
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        const int v = values[static_cast<unsigned char>(c)];
        // Padding ends the loop: "TQ==" yields the single byte "M", and the 4 bits left over are
        // dropped.
        if (v < 0)
            break;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        // At most 6 bits are waiting before a character is added, so one output byte per step is
        // enough. Old bits shifted out of the top of the word have already been written.
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

encoding encoding_of_style(std::string_view style) {
    static constexpr std::pair<std::string_view, encoding> styles[] = {
        {"application/octet-stream", encoding::none},
        {"application/x-gzip", encoding::zlib},
        {"application/x-bzip2", encoding::bzip2},
        {"application/x-lzma", encoding::lzma},
        {"application/x-xz", encoding::xz},
    };
    // An exact, case-sensitive match; an unknown style is treated like unencoded data.
    for (const auto &[name, coding] : styles)
        if (style == name)
            return coding;
    return encoding::none;
}

digest digest_of_style(std::string_view style) {
    static constexpr std::pair<std::string_view, digest> styles[] = {
        {"sha1", digest::sha1},
        {"md5", digest::md5},
        {"sha256", digest::sha256},
        {"sha512", digest::sha512},
    };
    // Letter case is ignored here, so "SHA1" and "sha1" are the same.
    for (const auto &[name, algorithm] : styles)
        if (equals_ignoring_case(style, name))
            return algorithm;
    return digest::none;
}

bool is_bare_directory(const file_record &f) {
    // Equality and not a mask test: one more bit, such as has_mode or has_time, makes the
    // directory worth reporting.
    return S_ISDIR(f.type) && f.presence == (has_name | has_type);
}

path_result build_path(const toc &t, uint32_t index) {
    path_result result;
    char reason[200];
    const auto refuse = [&]() {
        // Copies the text out of the local buffer, so each refusal must fill reason before calling
        // this. snprintf cuts a longer message to fit.
        result.reason = reason;
        return result;
    };
    /* Components from the record up; parents always precede their
     * children in the document, so the walk ends. */
    std::vector<uint32_t> chain;
    size_t length = 0;
    // Every ancestor goes through the same checks as the record itself, so one bad directory name
    // refuses everything below it.
    for (uint32_t i = index; i != no_record; i = t.files[i].parent) {
        const file_record &f = t.files[i];
        const auto id = static_cast<uintmax_t>(f.id);
        const std::string &name = f.name;
        if ((f.presence & has_name) == 0 || name.empty()) {
            std::snprintf(reason, sizeof reason, "file %ju has no name", id);
            return refuse();
        }
        // The flag is also set by an overlong link target, which is why the message names both.
        if (f.text_too_long) {
            std::snprintf(reason, sizeof reason,
                          "file %ju has a name or link target longer than %zu bytes", id,
                          max_path);
            return refuse();
        }
        // Each name must be a single component: ".." or a slash could lead out of the tree the
        // records describe, and a NUL would end the path early for C functions. A base64 name can
        // hold any of these bytes.
        if (name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\0') != std::string::npos) {
            std::snprintf(reason, sizeof reason, "file %ju has the name \"%s\"", id,
                          kofrel_field_text(name).c_str());
            return refuse();
        }
        // One more for the slash after each ancestor: for a/b/c the sum is 1 + 2 + 2, the 5 bytes
        // of the path.
        length += name.size() + (chain.empty() ? 0 : 1);
        // Tested at each step, so the walk stops as soon as the path is too long, however deep the
        // nesting.
        if (length > max_path) {
            std::snprintf(reason, sizeof reason, "file %ju has a path name longer than %zu bytes",
                          static_cast<uintmax_t>(t.files[index].id), max_path);
            return refuse();
        }
        /* A parent must come out before its children: one with a later id,
         * or the same one again, is how a loop of parents would look. */
        if (f.parent != no_record && t.files[f.parent].id >= id) {
            std::snprintf(reason, sizeof reason,
                          "file %ju lies inside file %ju, which does not come before it", id,
                          static_cast<uintmax_t>(t.files[f.parent].id));
            return refuse();
        }
        chain.push_back(i);
    }
    result.path.reserve(length);
    // The chain runs from the record up to its top ancestor, so it is read backwards. Names are
    // not empty, so an empty path marks the first component.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!result.path.empty())
            result.path += '/';
        result.path += t.files[*it].name;
    }
    result.ok = true;
    return result;
}

toc_outcome parse_toc(toc_source source, void *context, int64_t now, toc &out) noexcept {
    try {
        // Comes first because every later call goes through the loaded function table.
        if (!xml().available)
            return {toc_status::no_library, xml().failure};
        // Nothing here clears out, so it should come in empty: records are appended to it and
        // by_id covers all of them.
        toc_parser parser(out, now);
        source_binding binding{source, context};
        // Declared after parser and binding so that it is destroyed before them; the reader keeps
        // pointers to both.
        std::unique_ptr<xmlTextReader, reader_deleter> reader(
            xml().xmlReaderForIO(toc_input, nullptr, &binding, nullptr, nullptr, reader_options));
        if (!reader)
            return {toc_status::no_parser, {}};
        // Installed before the first read, so that errors at the very start of the document are
        // noted as well.
        xml().xmlTextReaderSetErrorHandler(reader.get(), toc_message, &parser);
        return parser.run(reader.get());
    } catch (const std::bad_alloc &) {
        // Running out of memory anywhere in the parse, in new_file or the sorting for instance,
        // ends here as a status.
        return {toc_status::no_memory, {}};
    }
}

} // namespace kofrel::xar
