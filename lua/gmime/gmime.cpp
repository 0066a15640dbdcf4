/*
 * Wraps the GMime C library for the rest of the program: it builds, copies, parses, navigates and
 * serialises MIME objects, turning null results and wrong types into exceptions. A parse reads its
 * own view of the caller's stream under a bound on header fields, and reports where the body
 * starts so that offsets still fit the caller's bytes. Extra state (unsplit content, grafts,
 * decoded file names, whole raw header values) hangs on the GObjects as keyed data, which the
 * navigation, content and header functions consult before asking GMime. Base64 content and encoded
 * words are decoded here rather than by GMime. initialize comes before any other use.
 */
#include "lua/gmime/gmime.hpp"

#include <gmime/gmime.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/ascii.hpp"
#include "foundation/text_reader.hpp"

namespace ks::gmime {
namespace {

// GMime 3.2.13 loops for ever RFC 2231-encoding a non-ASCII value under a name
// of about 70 characters; such a parameter is never handed to it to encode.
constexpr std::size_t max_encodable_param_name = 64;

// Tells whether a parameter may be given to GMime to encode. A name of 64 characters or fewer
// passes with any value; a longer one passes if its value is pure ASCII. So a 70-character name
// with the value "a.txt" passes, and the same name with an accented letter in the value does not.
bool safe_to_encode(const char* name, const char* value)
{
    if (name == nullptr || std::strlen(name) <= max_encodable_param_name)
        return true;
    // The cast matters where char is signed; the top bit marks a byte outside ASCII. A null value
    // skips the loop and counts as ASCII.
    for (const char* c = value; c != nullptr && *c != 0; ++c)
        if (static_cast<unsigned char>(*c) & 0x80)
            return false;
    return true;
}

// The one error for both a null object and an object of the wrong GObject type, so callers cannot
// tell the two apart by the message.
[[noreturn]] void bad_gobject()
{
    throw std::runtime_error("Bad GObject");
}

// Takes over the reference that a GMime constructor hands to its caller, without adding one;
// adding one would leak the object. Null becomes an exception here, so a returned ref_t holds an
// object.
template <class T>
ref_t<T> adopt_checked(T* object)
{
    if (object == nullptr)
        bad_gobject();
    return ref_t<T>::adopt(object);
}

ref_t<GMimeObject> adopt_object(void* object)
{
    return adopt_checked(static_cast<GMimeObject*>(object));
}

// Serialises through a memory stream; content_only leaves out the object's own header block.
std::string write(GMimeObject* object, bool content_only, newline_t newline)
{
    auto stream = make_mem_stream();
    GMimeFormatOptions* options = nullptr;
    // Null options select GMime's defaults, so an options object is made just for CRLF output and
    // freed again before the error check below can throw.
    if (newline == newline_t::crlf) {
        options = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    }
    const ssize_t written = content_only ? g_mime_object_write_content_to_stream(object, options, stream.get())
                                         : g_mime_object_write_to_stream(object, options, stream.get());
    if (options != nullptr)
        g_mime_format_options_free(options);
    if (written < 0)
        throw std::runtime_error("Unable to get mime entity contents");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    // The byte array belongs to the memory stream and goes with it at the end of this function,
    // hence the copy. The length is passed along, as the content may hold NUL bytes.
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

namespace detail {

void ref(void* object) noexcept
{
    g_object_ref(object);
}

void unref(void* object) noexcept
{
    g_object_unref(object);
}

}  // namespace detail

// GMime needs its global set-up before its types are used. The once_flag lets several threads call
// this at any time while g_mime_init runs a single time.
void initialize()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

ref_t<GMimeObject> make_multipart(const char* subtype)
{
    return adopt_object(g_mime_multipart_new_with_subtype(subtype));
}
ref_t<GMimeObject> make_multipart_mixed()
{
    return make_multipart("mixed");
}
ref_t<GMimeObject> make_multipart_alternative()
{
    return make_multipart("alternative");
}
ref_t<GMimeObject> make_multipart_related()
{
    return make_multipart("related");
}
ref_t<GMimeObject> make_part(const char* type, const char* subtype)
{
    return adopt_object(g_mime_part_new_with_type(type, subtype));
}
ref_t<GMimeObject> make_text_part(const char* subtype)
{
    return adopt_object(g_mime_text_part_new_with_subtype(subtype));
}
ref_t<GMimeObject> make_message()
{
    return adopt_object(g_mime_message_new(FALSE));
}
ref_t<GMimeObject> make_message_part(const char* subtype)
{
    return adopt_object(g_mime_message_part_new(subtype));
}
ref_t<GMimeContentType> make_content_type(const char* type, const char* subtype)
{
    return adopt_checked(g_mime_content_type_new(type, subtype));
}

// Builds a new content type from type and subtype, then carries the parameters over one by one. A
// parameter that safe_to_encode refuses is left out of the copy, so the clone can hold fewer
// parameters than the source.
ref_t<GMimeContentType> clone_content_type(GMimeContentType* content_type)
{
    auto clone = make_content_type(g_mime_content_type_get_media_type(content_type),
                                   g_mime_content_type_get_media_subtype(content_type));
    GMimeParamList* params = g_mime_content_type_get_parameters(content_type);
    // A null list counts as no parameters, which skips the loop.
    const int count = params ? g_mime_param_list_length(params) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        if (param == nullptr)
            throw std::runtime_error("param out of range");
        if (safe_to_encode(g_mime_param_get_name(param), g_mime_param_get_value(param)))
            g_mime_content_type_set_parameter(clone.get(), g_mime_param_get_name(param), g_mime_param_get_value(param));
    }
    return clone;
}

// Copies the disposition value and its parameters by the same scheme as clone_content_type,
// including the omission of parameters that safe_to_encode refuses.
ref_t<GMimeContentDisposition> clone_content_disposition(GMimeContentDisposition* disposition)
{
    auto clone = adopt_checked(g_mime_content_disposition_new());
    g_mime_content_disposition_set_disposition(clone.get(), g_mime_content_disposition_get_disposition(disposition));
    GMimeParamList* params = g_mime_content_disposition_get_parameters(disposition);
    const int count = params ? g_mime_param_list_length(params) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeParam* param = g_mime_param_list_get_parameter_at(params, i);
        if (param == nullptr)
            throw std::runtime_error("param out of range");
        if (safe_to_encode(g_mime_param_get_name(param), g_mime_param_get_value(param)))
            g_mime_content_disposition_set_parameter(clone.get(), g_mime_param_get_name(param),
                                                     g_mime_param_get_value(param));
    }
    return clone;
}

// Wraps bytes that are already in the given encoding; nothing is decoded until the wrapper is
// written out. The wrapper holds its own reference to the stream, so the local one may end here.
ref_t<GMimeDataWrapper> make_data_wrapper(std::string_view bytes, int encoding)
{
    auto stream = make_mem_stream(bytes.data(), bytes.size());
    return adopt_checked(
        g_mime_data_wrapper_new_with_stream(stream.get(), static_cast<GMimeContentEncoding>(encoding)));
}

ref_t<GMimeStream> make_mem_stream()
{
    GMimeStream* stream = g_mime_stream_mem_new();
    if (stream == nullptr)
        throw std::runtime_error("unable to create mem stream");
    return ref_t<GMimeStream>::adopt(stream);
}

// GMime copies the buffer, so the caller's bytes need not outlive the call.
ref_t<GMimeStream> make_mem_stream(const char* data, std::size_t size)
{
    // An empty view may carry a null data pointer, so size 0 passes an empty literal instead.
    GMimeStream* stream = g_mime_stream_mem_new_with_buffer(size ? data : "", size);
    if (stream == nullptr)
        throw std::runtime_error("unable to create mem stream");
    return ref_t<GMimeStream>::adopt(stream);
}

// The start and end offsets become the stream's bounds, so offsets taken from the stream count
// from the beginning of the file and not from start.
ref_t<GMimeStream> make_mmap_stream(int fd, int prot, int flags, std::int64_t start, std::int64_t end)
{
    GMimeStream* stream = g_mime_stream_mmap_new_with_bounds(fd, prot, flags, start, end);
    if (stream == nullptr)
        throw std::runtime_error("unable to create mmap stream");
    return ref_t<GMimeStream>::adopt(stream);
}

// Makes a second stream over the same bytes with its own position and bounds. Reading the clone,
// or cutting its bound_end as count_field does, leaves the source stream where it was.
ref_t<GMimeStream> clone_stream(GMimeStream* stream)
{
    GMimeStream* clone = g_mime_stream_substream(stream, stream->bound_start, stream->bound_end);
    if (clone == nullptr)
        throw std::runtime_error("gmime: unable to clone stream");
    return ref_t<GMimeStream>::adopt(clone);
}

ref_t<GMimeStream> make_filter_stream(GMimeStream* stream)
{
    return adopt_checked(g_mime_stream_filter_new(stream));
}

ref_t<GMimeFilter> make_basic_filter(int encoding, bool encode)
{
    return adopt_checked(g_mime_filter_basic_new(static_cast<GMimeContentEncoding>(encoding), encode));
}

namespace {

// The fields a parse has built. Past the bound the parser's stream is cut
// where it has read to: GMime then builds at most what its read-ahead buffer
// (4 KiB) still holds and ends, instead of going on to the last field.
struct field_count_t {
    // Must be the very stream the parser reads, since moving its bound_end is what stops the
    // parse. It is borrowed, not referenced.
    GMimeStream* stream;
    // The highest number of fields still accepted.
    std::size_t limit;
    std::size_t count = 0;
};

// The parser's header callback, run for a field that matches the pattern. With a limit of 3,
// fields one to three are just counted and the fourth sets the stream's end to its current
// position, so the parser meets the end of input. The comparison is for equality, so the bound is
// set once even if buffered fields follow.
void count_field(GMimeParser*, const char*, const char*, gint64, gpointer data)
{
    auto* fields = static_cast<field_count_t*>(data);
    if (++fields->count == fields->limit + 1)
        fields->stream->bound_end = fields->stream->position;
}

// What one run of the parser yields. The message is a plain pointer whose reference the receiver
// must adopt or release.
struct constructed_t {
    // Null when GMime could not build a message from the text.
    GMimeMessage* message;
    // Where the parse left the header section: the offset of the empty line
    // that ends it, or -1 when the stream ended first.
    std::int64_t headers_end;
    std::size_t fields;  // header fields built; 0 when the stream was too short to count them
};

// The parse ends the stream early past max_fields header fields: only the
// caller's own streams go here.
constructed_t construct_message(GMimeStream* stream, std::size_t max_fields)
{
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    if (parser == nullptr)
        throw std::runtime_error("unable to initialize parser");
    field_count_t fields{stream, max_fields};
    // A field takes at least a name byte and a line end, so a shorter stream
    // cannot pass the bound; the count costs a regular expression per parse
    // and a match per field.
    const gint64 length = g_mime_stream_length(stream);
    // With max_fields at 1000, a stream of 2000 bytes or fewer is not counted and reports 0
    // fields. An unknown (negative) length is counted, as nothing rules out that it passes the
    // bound.
    if (length < 0 || static_cast<std::uint64_t>(length) > 2 * static_cast<std::uint64_t>(max_fields))
        g_mime_parser_set_header_regex(parser, "^", &count_field, &fields);
    GMimeMessage* message = g_mime_parser_construct_message(parser, g_mime_parser_options_get_default());
    // Has to be read before the parser is released, because the offset is kept in the parser.
    const std::int64_t headers_end = g_mime_parser_get_headers_end(parser);
    g_object_unref(parser);
    // A count above the limit means the stream was cut, so the message is incomplete. It is
    // released and the parse fails instead of returning a shortened message.
    if (fields.count > max_fields) {
        if (message != nullptr)
            g_object_unref(message);
        throw std::runtime_error("message has more than " + std::to_string(max_fields) + " header fields");
    }
    return {message, headers_end, fields.count};
}

// The first body byte after the header section that ended at headers_end,
// relative to the stream's start: the empty line belongs to neither part.
std::int64_t body_after(GMimeStream* stream, std::int64_t headers_end)
{
    // headers_end is an absolute stream offset. With bound_start 100, headers_end 150 and "\r\n"
    // at that place, the result is 50 + 2 = 52.
    const std::int64_t start = stream->bound_start;
    // The stream ended inside the header section, so there is no body and it starts at the end of
    // the text. A length that cannot be told gives 0.
    if (headers_end < 0) {
        const std::int64_t length = g_mime_stream_length(stream);
        return length < 0 ? 0 : length;
    }
    char line[2] = {};
    if (g_mime_stream_seek(stream, headers_end, GMIME_STREAM_SEEK_SET) < 0)
        throw std::runtime_error("unable to find the message body");
    const auto got = g_mime_stream_read(stream, line, sizeof line);
    // Stays 0 when neither line end is found at headers_end, and the body then starts right there.
    std::int64_t skip = 0;
    if (got >= 1 && line[0] == '\n')
        skip = 1;
    else if (got == 2 && line[0] == '\r' && line[1] == '\n')
        skip = 2;
    return headers_end - start + skip;
}

}  // namespace

// Parses a message and, through the optional out pointers, reports the body's offset, the number
// of fields built and the length of any text put in front. If GMime builds nothing, a second parse
// treats the whole text as body. It throws when that fails too or when the field bound is passed;
// body_start and fields_built are written on success alone.
ref_t<GMimeObject> parse_message_stream(GMimeStream* stream, std::int64_t* body_start, std::size_t max_fields,
                                        std::size_t* fields_built, std::int64_t* lead_in)
{
    if (lead_in != nullptr)
        *lead_in = 0;
    // The parse reads a stream of its own, which the bound may cut short.
    auto [message, headers_end, fields] = construct_message(clone_stream(stream).get(), max_fields);
    // Stays 0 on the second attempt below: all of the caller's text is body then, and the added
    // line end is not part of the caller's stream.
    std::int64_t body = 0;
    if (message != nullptr) {
        // Reads the caller's stream, not the clone, whose end the count may have moved.
        if (body_start != nullptr)
            body = body_after(stream, headers_end);
    } else if (g_mime_stream_reset(stream) == 0) {
        // Not a header field to start with (GMime then builds nothing): the
        // whole text is the body of a message with an empty header section,
        // which is what a blank line in front of it reads as.
        auto joined = adopt_checked(g_mime_stream_cat_new());
        auto blank = make_mem_stream("\n", 1);
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined.get()), blank.get());
        g_mime_stream_cat_add_source(GMIME_STREAM_CAT(joined.get()), stream);
        const constructed_t whole = construct_message(joined.get(), max_fields);
        message = whole.message;
        fields = whole.fields;
        // Offsets in the joined stream are one greater than in the caller's text; lead_in is what
        // must be subtracted to get back, as keep_whole_values does.
        if (lead_in != nullptr)
            *lead_in = 1;
    }
    if (message == nullptr)
        throw std::runtime_error("unable to parse message");
    if (body_start != nullptr)
        *body_start = body;
    if (fields_built != nullptr)
        *fields_built = fields;
    return ref_t<GMimeObject>::adopt(GMIME_OBJECT(message));
}

ref_t<GMimeObject> parse_message(const char* data, std::size_t size)
{
    auto stream = make_mem_stream(data, size);
    return parse_message_stream(stream.get());
}

bool is_multipart(GMimeObject* object)
{
    return object != nullptr && GMIME_IS_MULTIPART(object);
}
bool is_part(GMimeObject* object)
{
    return object != nullptr && GMIME_IS_PART(object);
}
bool is_message(GMimeObject* object)
{
    return object != nullptr && GMIME_IS_MESSAGE(object);
}
bool is_message_part(GMimeObject* object)
{
    return object != nullptr && GMIME_IS_MESSAGE_PART(object);
}
bool is_text_part(GMimeObject* object)
{
    return object != nullptr && GMIME_IS_TEXT_PART(object);
}
bool is_mailbox(InternetAddress* address)
{
    return address != nullptr && INTERNET_ADDRESS_IS_MAILBOX(address);
}
bool is_group(InternetAddress* address)
{
    return address != nullptr && INTERNET_ADDRESS_IS_GROUP(address);
}

// The as_ functions are the checked casts: null or another type throws through bad_gobject, so
// GMime's own cast macros are reached with a matching object. The result is borrowed from the
// argument.
GMimeMultipart* as_multipart(GMimeObject* object)
{
    if (!is_multipart(object))
        bad_gobject();
    return GMIME_MULTIPART(object);
}
GMimePart* as_part(GMimeObject* object)
{
    if (!is_part(object))
        bad_gobject();
    return GMIME_PART(object);
}
GMimeMessage* as_message(GMimeObject* object)
{
    if (!is_message(object))
        bad_gobject();
    return GMIME_MESSAGE(object);
}
GMimeMessagePart* as_message_part(GMimeObject* object)
{
    if (!is_message_part(object))
        bad_gobject();
    return GMIME_MESSAGE_PART(object);
}
GMimePart* as_text_part(GMimeObject* object)
{
    if (!is_text_part(object))
        bad_gobject();
    return GMIME_PART(object);
}
InternetAddressMailbox* as_mailbox(InternetAddress* address)
{
    if (!is_mailbox(address))
        bad_gobject();
    return INTERNET_ADDRESS_MAILBOX(address);
}
InternetAddressGroup* as_group(InternetAddress* address)
{
    if (!is_group(address))
        bad_gobject();
    return INTERNET_ADDRESS_GROUP(address);
}

// Steps from a message to its root part and returns any other object, null included, unchanged. A
// message without a root part throws, and so do the functions here that go through this one, such
// as is_text and is_leaf.
GMimeObject* top_part(GMimeObject* object)
{
    if (!is_message(object))
        return object;
    GMimeObject* top = g_mime_message_get_mime_part(GMIME_MESSAGE(object));
    if (top == nullptr)
        bad_gobject();
    return top;
}

// Counts direct children as scripts should see them. A graft is asked first and stands in for the
// object; a message takes the count of its root part, so a message around a multipart of three
// parts gives 3. A leaf gives 0.
int part_count(GMimeObject* object)
{
    // A grafted message is the one part of its message/rfc822 part.
    if (GMimeObject* inner = grafted(object))
        return is_message(inner) ? 1 : part_count(inner);
    if (is_message(object))
        return part_count(top_part(object));
    if (is_multipart(object))
        return g_mime_multipart_get_count(GMIME_MULTIPART(object));
    if (is_message_part(object))
        return 1;
    return 0;
}

// Follows the same path as part_count, so the indices from 0 up to that count are the valid ones.
// The pointer is borrowed from the tree. A bad index throws std::runtime_error in a multipart and
// std::out_of_range elsewhere; neither type derives from the other, so a handler for one misses
// the other.
GMimeObject* get_part(GMimeObject* object, int index)
{
    if (GMimeObject* inner = grafted(object)) {
        if (!is_message(inner))
            return get_part(inner, index);
        if (index != 0)
            throw std::out_of_range("part index out of range");
        return inner;
    }
    if (is_message(object))
        return get_part(top_part(object), index);
    if (is_multipart(object)) {
        // A negative index is turned into a miss before GMime sees it.
        GMimeObject* child = index < 0 ? nullptr : g_mime_multipart_get_part(GMIME_MULTIPART(object), index);
        if (child == nullptr)
            throw std::runtime_error("part out of range");
        return child;
    }
    if (is_message_part(object) && index == 0)
        return message_of(GMIME_MESSAGE_PART(object));
    throw std::out_of_range("part index out of range");
}

GMimeObject* message_of(GMimeMessagePart* part)
{
    GMimeMessage* message = g_mime_message_part_get_message(part);
    if (message == nullptr)
        bad_gobject();
    return GMIME_OBJECT(message);
}

// Looks for child among the direct parts of the multipart reached through messages and message
// parts; it does not search nested multiparts. Returns false when the object ends in a leaf or the
// child is not there.
bool remove_part(GMimeObject* object, GMimeObject* child)
{
    if (is_message(object))
        return remove_part(top_part(object), child);
    if (is_multipart(object))
        return g_mime_multipart_remove(GMIME_MULTIPART(object), child);
    if (is_message_part(object))
        return remove_part(message_of(GMIME_MESSAGE_PART(object)), child);
    return false;
}

namespace {
constexpr char unsplit_key[] = "ks-unsplit";
}

// Hands the content to the object: the copy on the heap is deleted when the object goes or when
// another call stores a new value under the same key. A pointer got from unsplit is valid until
// then.
void set_unsplit(GMimeObject* object, unsplit_t content)
{
    g_object_set_data_full(G_OBJECT(object), unsplit_key, new unsplit_t(std::move(content)),
                           [](gpointer data) { delete static_cast<unsplit_t*>(data); });
}

const unsplit_t* unsplit(GMimeObject* object)
{
    return object != nullptr ? static_cast<const unsplit_t*>(g_object_get_data(G_OBJECT(object), unsplit_key))
                             : nullptr;
}

namespace {
constexpr char graft_key[] = "ks-graft";
}

// Stored and released in the same way as the unsplit content. From then on part_count and get_part
// answer from the inner object, and has_content says no.
void set_graft(GMimeObject* object, graft_t graft)
{
    g_object_set_data_full(G_OBJECT(object), graft_key, new graft_t(std::move(graft)),
                           [](gpointer data) { delete static_cast<graft_t*>(data); });
}

// The object that stands in for this one, or null when there is none. The pointer is borrowed from
// the stored graft.
GMimeObject* grafted(GMimeObject* object)
{
    const auto* graft =
        object != nullptr ? static_cast<const graft_t*>(g_object_get_data(G_OBJECT(object), graft_key)) : nullptr;
    return graft != nullptr ? graft->inner : nullptr;
}

// Decodes raw bytes that belong to no part yet. Base64 goes through the program's own decoder, as
// in get_part_contents, so both give the same bytes; other encodings are undone by GMime when the
// wrapper is written out.
std::string decode_content(std::string_view raw, int encoding)
{
    std::string decoded;
    if (encoding == encoding_base64) {
        base64_decoder_t decoder;
        decoder.feed(raw, decoded);
        // Needed for text that ends without padding. The 8 bytes of "evil.exe" take 11 characters
        // unpadded: two groups of four give 6 bytes, and the last three characters give the other
        // 2 here.
        decoder.finish(decoded);
        return decoded;
    }
    auto wrapper = make_data_wrapper(raw, encoding);
    auto stream = make_mem_stream();
    if (g_mime_data_wrapper_write_to_stream(wrapper.get(), stream.get()) < 0)
        throw std::runtime_error("Unable to decode mime part contents");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// A graft makes the object a container even if its GMime type is a plain part, so it is tested
// before the type.
bool has_content(GMimeObject* object)
{
    if (grafted(object) != nullptr)
        return false;
    return is_part(object) || unsplit(object) != nullptr;
}

// An object with unsplit content counts as text whatever its GMime type is.
bool is_text(GMimeObject* object)
{
    GMimeObject* top = top_part(object);
    return is_text_part(top) || unsplit(top) != nullptr;
}

bool is_leaf(GMimeObject* object)
{
    return has_content(top_part(object));
}

bool has_type(GMimeObject* object, const char* type, const char* subtype)
{
    // Stands in for an object without a content type, as MIME's default is text/plain. It is built
    // on first use and kept for the life of the process.
    static GMimeContentType* const text_plain = g_mime_content_type_new("text", "plain");
    GMimeContentType* content_type = object ? g_mime_object_get_content_type(object) : nullptr;
    return g_mime_content_type_is_type(content_type ? content_type : text_plain, type, subtype);
}

// The pointer belongs to the content type and is valid while that lives; null means there is no
// content type.
const char* media_subtype(GMimeObject* object)
{
    GMimeContentType* content_type = object ? g_mime_object_get_content_type(object) : nullptr;
    return content_type ? g_mime_content_type_get_media_subtype(content_type) : nullptr;
}

std::string write_to_string(GMimeObject* object, newline_t newline)
{
    return write(object, false, newline);
}

std::string write_content_to_string(GMimeObject* object, newline_t newline)
{
    return write(object, true, newline);
}

// Gives the decoded bytes of a leaf. A message passes on to its root part, a message part gives
// its inner message written out, and another container is written out with its headers. A part
// without content gives an empty string.
std::string get_part_contents(GMimeObject* object)
{
    if (is_message(object))
        return get_part_contents(top_part(object));
    if (is_message_part(object))
        return write_to_string(message_of(GMIME_MESSAGE_PART(object)));
    if (!is_part(object))
        return write_to_string(object);
    GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(object));
    if (content == nullptr)
        return std::string();
    if (g_mime_data_wrapper_get_encoding(content) == GMIME_CONTENT_ENCODING_BASE64) {
        // GMime's base64 decoder loses everything after a padded chunk.
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        if (raw == nullptr)
            bad_gobject();
        // The clone starts at the beginning of the content whatever the shared stream's position
        // is, and reading it does not move that position for other users of the part.
        auto clone = clone_stream(raw);
        // The decoder lives across the pieces, since a group of four characters may be split
        // between two reads: 4096 characters with line ends among them need not end on a group.
        base64_decoder_t decoder;
        std::string decoded;
        char piece[4096];
        for (;;) {
            const ssize_t got = g_mime_stream_read(clone.get(), piece, sizeof piece);
            if (got <= 0)
                break;
            decoder.feed({piece, static_cast<std::size_t>(got)}, decoded);
        }
        decoder.finish(decoded);  // an unpadded last quantum
        return decoded;
    }
    auto stream = make_mem_stream();
    if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0)
        throw std::runtime_error("Unable to get mime part contents");
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Stores bytes that are already decoded. Marking the wrapper as binary makes get_part_contents
// return them unchanged; the part's own transfer encoding setting is not touched here.
void set_content(GMimeObject* part, std::string_view bytes)
{
    auto wrapper = make_data_wrapper(bytes, GMIME_CONTENT_ENCODING_BINARY);
    g_mime_part_set_content(as_part(part), wrapper.get());
}

// Stores bytes that are already in the part's transfer encoding, and labels the wrapper with it so
// that a reader decodes them. The encoding must therefore be set on the part before this call.
void set_encoded_content(GMimeObject* part, std::string_view bytes)
{
    GMimePart* leaf = as_part(part);
    auto wrapper = make_data_wrapper(bytes, g_mime_part_get_content_encoding(leaf));
    g_mime_part_set_content(leaf, wrapper.get());
}

// Looks at the root part for a message. A missing disposition gives false, and the two known
// values are compared without regard to case.
bool is_attachment_or_inline(GMimeObject* object)
{
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(top_part(object));
    if (disposition == nullptr)
        return false;
    const char* value = g_mime_content_disposition_get_disposition(disposition);
    return value != nullptr &&
           (g_ascii_strcasecmp(value, "attachment") == 0 || g_ascii_strcasecmp(value, "inline") == 0);
}

namespace {

constexpr char decoded_name_key[] = "ks-file-name";

// The value of parameter name in a raw field value as written (a quoted
// string or a token), or nothing.
std::optional<std::string> raw_parameter(std::string_view field, std::string_view name)
{
    // The search starts at the first semicolon, which skips the main value. For `attachment;
    // filename="a.exe"` the name is matched after the semicolon and a.exe is returned.
    for (std::size_t at = 0; (at = field.find(';', at)) != std::string_view::npos;) {
        std::size_t pos = field.find_first_not_of(" \t\r\n", ++at);
        if (pos == std::string_view::npos || !ks::util::iequals(field.substr(pos, name.size()), name))
            continue;
        pos = field.find_first_not_of(" \t\r\n", pos + name.size());
        // Also turns away longer names that begin the same way: for "filename*0=x" the next
        // character is '*', so the search goes on to the next semicolon.
        if (pos == std::string_view::npos || field[pos] != '=')
            continue;
        pos = field.find_first_not_of(" \t\r\n", pos + 1);
        if (pos == std::string_view::npos)
            return std::nullopt;
        std::string value;
        if (field[pos] == '"') {
            for (++pos; pos < field.size() && field[pos] != '"'; ++pos) {
                // A backslash makes the next character literal, so an escaped quote does not end
                // the value. A string without its closing quote runs to the end of the field.
                if (field[pos] == '\\' && pos + 1 < field.size())
                    ++pos;
                value.push_back(field[pos]);
            }
        } else {
            const std::size_t end = field.find_first_of("; \t\r\n", pos);
            value = std::string(field.substr(pos, end == std::string_view::npos ? end : end - pos));
        }
        return value;
    }
    return std::nullopt;
}

// GMime decodes an encoded word in a parameter with a decoder that drops an
// unpadded last quantum ("evil.exe" would read "evil.e"): a name written as
// encoded words is decoded here instead and kept on the object.
const char* encoded_word_name(GMimeObject* object, const char* field, std::string_view name)
{
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list != nullptr ? g_mime_header_list_get_header(list, field) : nullptr;
    if (header == nullptr)
        return nullptr;
    const auto value = raw_parameter(raw_value(header), name);
    // A name not written as encoded words returns null, and file_name then uses the value GMime
    // decoded.
    if (!value || value->find("=?") == std::string::npos)
        return nullptr;
    // The string is handed to the object, so the returned pointer stays good after this function
    // and file_name finds it under the key next time.
    auto* decoded = new std::string(decode_header_value(*value));
    g_object_set_data_full(G_OBJECT(object), decoded_name_key, decoded,
                           [](gpointer data) { delete static_cast<std::string*>(data); });
    return decoded->c_str();
}

}  // namespace

// The name of an attachment or inline part: the disposition's filename first, then the content
// type's name. Without one of those two dispositions there is no name, even if the content type
// has one. The view points into the object or data kept on it, so it must not outlive the object.
std::optional<std::string_view> file_name(GMimeObject* object)
{
    if (!is_attachment_or_inline(object))
        return std::nullopt;
    GMimeObject* top = top_part(object);
    if (const auto* kept = static_cast<const std::string*>(g_object_get_data(G_OBJECT(top), decoded_name_key)))
        return std::string_view(*kept);
    const char* name = g_mime_object_get_content_disposition_parameter(top, "filename");
    if (name != nullptr) {
        if (const char* decoded = encoded_word_name(top, "Content-Disposition", "filename"))
            return std::string_view(decoded);
        return std::string_view(name);
    }
    name = g_mime_object_get_content_type_parameter(top, "name");
    if (name == nullptr)
        return std::nullopt;
    if (const char* decoded = encoded_word_name(top, "Content-Type", "name"))
        return std::string_view(decoded);
    return std::string_view(name);
}

GMimeHeaderList* get_header_list(GMimeObject* object)
{
    GMimeHeaderList* list = object ? g_mime_object_get_header_list(object) : nullptr;
    if (list == nullptr)
        bad_gobject();
    return list;
}

namespace {

constexpr char whole_raw_value_key[] = "ks-raw-value";

// A header value that holds a NUL, as a view into the message's bytes. The owner keeps those bytes
// alive for as long as the header carries this record.
struct whole_raw_value_t {
    std::shared_ptr<const void> owner;
    std::string_view value;
};

// The raw value of the field that starts at offset: from after its colon to
// the end of its last line (a line after a line end that starts with white
// space continues the field).
std::optional<std::string_view> field_value_at(std::string_view bytes, std::int64_t offset)
{
    if (offset < 0 || static_cast<std::uint64_t>(offset) >= bytes.size())
        return std::nullopt;
    const std::size_t colon = bytes.find(':', static_cast<std::size_t>(offset));
    if (colon == std::string_view::npos)
        return std::nullopt;
    // For "A: x\r\n y\r\nB: z" at offset 0, the colon is at 1. The first line end moves end to 6,
    // where a space continues the field; the next moves it to 10, where B stops it. The value is
    // the 8 bytes from 2 on, line ends included.
    std::size_t end = colon + 1;
    for (;;) {
        const std::size_t eol = bytes.find('\n', end);
        if (eol == std::string_view::npos) {
            end = bytes.size();
            break;
        }
        end = eol + 1;
        if (end >= bytes.size() || (bytes[end] != ' ' && bytes[end] != '\t'))
            break;
    }
    return bytes.substr(colon + 1, end - colon - 1);
}

void keep_whole_values(GMimeHeaderList* list, std::string_view bytes, std::int64_t lead_in,
                       const std::shared_ptr<const void>& owner)
{
    const int count = list != nullptr ? g_mime_header_list_get_count(list) : 0;
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
        const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
        if (raw == nullptr)
            continue;
        // Parser offsets count any text put in front, so lead_in comes off first. An unknown
        // offset becomes negative and field_value_at returns nothing for it.
        const auto whole = field_value_at(bytes, g_mime_header_get_offset(header) - lead_in);
        // Only a value GMime cut short: one that goes on past its C string.
        if (!whole || whole->size() <= std::strlen(raw) || whole->compare(0, std::strlen(raw), raw) != 0)
            continue;
        g_object_set_data_full(G_OBJECT(header), whole_raw_value_key, new whole_raw_value_t{owner, *whole},
                               [](gpointer data) { delete static_cast<whole_raw_value_t*>(data); });
    }
}

}  // namespace

// Attaches full values to headers whose text holds a NUL, where GMime's C string stops early. The
// bytes must be the text the object was parsed from and lead_in the value that parse reported, or
// the offsets point at other text.
void keep_whole_raw_values(GMimeObject* object, std::string_view bytes, std::int64_t lead_in,
                           const std::shared_ptr<const void>& owner)
{
    // Cheap where no field holds a NUL: most values are compared, not copied.
    if (bytes.find('\0') == std::string_view::npos)
        return;
    // An explicit list of pending objects replaces recursion, so deeply nested messages do not use
    // up the call stack. The order of visits does not matter, as headers are handled
    // independently.
    std::vector<GMimeObject*> pending{object};
    while (!pending.empty()) {
        GMimeObject* next = pending.back();
        pending.pop_back();
        keep_whole_values(g_mime_object_get_header_list(next), bytes, lead_in, owner);
        if (is_message(next)) {
            if (GMimeObject* top = g_mime_message_get_mime_part(GMIME_MESSAGE(next)))
                pending.push_back(top);
        } else if (is_multipart(next)) {
            for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(next)); ++i)
                pending.push_back(g_mime_multipart_get_part(GMIME_MULTIPART(next), i));
        } else if (is_message_part(next)) {
            if (GMimeMessage* message = g_mime_message_part_get_message(GMIME_MESSAGE_PART(next)))
                pending.push_back(GMIME_OBJECT(message));
        }
    }
}

// Prefers the whole value kept by keep_whole_raw_values over GMime's C string, which ends at the
// first NUL. The view is borrowed from the header or its kept record; a null header gives an empty
// view.
std::string_view raw_value(GMimeHeader* header)
{
    if (header == nullptr)
        return {};
    if (const auto* whole = static_cast<const whole_raw_value_t*>(g_object_get_data(G_OBJECT(header),
                                                                                     whole_raw_value_key)))
        return whole->value;
    const char* raw = g_mime_header_get_raw_value(header);
    return raw != nullptr ? std::string_view(raw) : std::string_view();
}

namespace {

// One decoded word: its charset without the language suffix, its bytes still in that charset, and
// where reading goes on.
struct encoded_word_t {
    std::string charset;
    std::string bytes;
    std::size_t end = 0;  // offset after "?="
};

using ks::util::hex_digit_value;

// An encoded word "=?charset?B|Q?text?=" starting at pos, or nothing.
std::optional<encoded_word_t> read_encoded_word(std::string_view text, std::size_t pos)
{
    if (text.compare(pos, 2, "=?") != 0)
        return std::nullopt;
    const std::size_t charset_end = text.find('?', pos + 2);
    // The charset must not be empty and the encoding must be a single character between two
    // question marks.
    if (charset_end == std::string_view::npos || charset_end == pos + 2 || charset_end + 2 >= text.size() ||
        text[charset_end + 2] != '?')
        return std::nullopt;
    const char encoding = text[charset_end + 1];
    // In "=?utf-8?Q?a_b=21?=" the charset ends at 7, Q is at 8 and the data runs from 10 to 16.
    // The bytes are "a b!", as 2 * 16 + 1 = 33 is '!', and end is 18.
    const std::size_t data_begin = charset_end + 3;
    const std::size_t data_end = text.find("?=", data_begin);
    if (data_end == std::string_view::npos)
        return std::nullopt;
    const std::string_view data = text.substr(data_begin, data_end - data_begin);
    // White space inside the data means this is ordinary text that happens to look like an encoded
    // word.
    if (data.find_first_of(" \t") != std::string_view::npos)
        return std::nullopt;
    encoded_word_t word;
    word.charset = std::string(text.substr(pos + 2, charset_end - pos - 2));
    if (const auto star = word.charset.find('*'); star != std::string::npos)
        word.charset.erase(star);  // RFC 2231 language suffix
    if (encoding == 'B' || encoding == 'b') {
        base64_decoder_t decoder;
        decoder.feed(data, word.bytes);
        decoder.finish(word.bytes);
    } else if (encoding == 'Q' || encoding == 'q') {
        for (std::size_t i = 0; i < data.size(); ++i) {
            if (data[i] == '_') {
                word.bytes.push_back(' ');
            } else if (data[i] == '=' && i + 2 < data.size() && hex_digit_value(data[i + 1]) >= 0 &&
                       hex_digit_value(data[i + 2]) >= 0) {
                word.bytes.push_back(
                    static_cast<char>(hex_digit_value(data[i + 1]) * 16 + hex_digit_value(data[i + 2])));
                i += 2;
            } else {
                // An equals sign without two hex digits after it lands here too and is kept as it
                // stands.
                word.bytes.push_back(data[i]);
            }
        }
    } else {
        return std::nullopt;
    }
    word.end = data_end + 2;
    return word;
}

// Converts to UTF-8, or returns the bytes unchanged when the conversion throws, so the result need
// not be valid UTF-8.
std::string to_utf8_or_bytes(const std::string& bytes, const std::string& charset)
{
    try {
        return ks::util::to_utf8(bytes, charset);
    } catch (const std::exception&) {
        return bytes;  // an unknown charset keeps the bytes rather than losing the text
    }
}

}  // namespace

// Turns a raw header value into text: unfolds it, trims the ends, then copies characters while
// replacing encoded words. A word that read_encoded_word refuses is copied as written, character
// by character.
std::string decode_header_value(std::string_view raw)
{
    // Unfold: line breaks go, the white space after them stays.
    std::string text;
    text.reserve(raw.size());
    for (const char c : raw)
        if (c != '\r' && c != '\n')
            text.push_back(c);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    text = text.substr(first, last - first + 1);

    std::string out;
    // Conversion waits until a run of words ends, because a character may be split between two
    // words. "=?utf-8?Q?=C3?= =?utf-8?Q?=A9?=" gathers the bytes C3 A9 and converts them together
    // into one letter; converted separately, neither half is valid.
    std::string pending;  // bytes of adjacent encoded words in one charset
    std::string pending_charset;
    const auto flush = [&] {
        if (!pending.empty() || !pending_charset.empty())
            out += to_utf8_or_bytes(pending, pending_charset);
        pending.clear();
        pending_charset.clear();
    };
    std::size_t pos = 0;
    bool after_word = false;
    while (pos < text.size()) {
        if (auto word = read_encoded_word(text, pos)) {
            // A change of charset ends the run, since the gathered bytes can be converted from one
            // charset alone.
            if (!pending_charset.empty() && word->charset != pending_charset)
                flush();
            pending_charset = word->charset;
            pending += word->bytes;
            pos = word->end;
            after_word = true;
            continue;
        }
        if (after_word && (text[pos] == ' ' || text[pos] == '\t')) {
            // White space between two encoded words is not part of the text.
            std::size_t next = text.find_first_not_of(" \t", pos);
            // The look-ahead decides what the space means: between two words it is dropped, while
            // in "=?utf-8?Q?a?= b" plain text follows, so it is kept and the result is "a b".
            if (next != std::string::npos && read_encoded_word(text, next)) {
                pos = next;
                continue;
            }
        }
        // Must come before the character is appended, or the text of the preceding words would
        // land behind it.
        flush();
        after_word = false;
        out.push_back(text[pos++]);
    }
    // Writes out the words at the very end of the value, after which no plain character comes to
    // trigger it.
    flush();
    return out;
}

}  // namespace ks::gmime
