// Thin wrappers over the GMime calls the script objects, the modifier, the
// repacker and the verdict application use: reference ownership, creation,
// parsing, navigation and contents. Failures are exceptions with fixed texts,
// so callers never see a null GMime pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/base64.hpp"
#include "lua/zx/limits.hpp"

// GMime's own type names, declared so that users of these wrappers need not
// include GMime.
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeMultipart GMimeMultipart;
typedef struct _GMimeMessagePart GMimeMessagePart;
typedef struct _GMimePart GMimePart;
typedef struct _GMimeTextPart GMimeTextPart;
typedef struct _GMimeStream GMimeStream;
typedef struct _GMimeFilter GMimeFilter;
typedef struct _GMimeContentType GMimeContentType;
typedef struct _GMimeContentDisposition GMimeContentDisposition;
typedef struct _GMimeDataWrapper GMimeDataWrapper;
typedef struct _GMimeHeaderList GMimeHeaderList;
typedef struct _InternetAddress InternetAddress;
typedef struct _InternetAddressMailbox InternetAddressMailbox;
typedef struct _InternetAddressGroup InternetAddressGroup;
typedef struct _InternetAddressList InternetAddressList;
typedef struct _GMimeParamList GMimeParamList;
typedef struct _GMimeHeader GMimeHeader;

namespace ks::gmime {

namespace detail {
void ref(void* object) noexcept;
void unref(void* object) noexcept;
}  // namespace detail

// Owns exactly one strong reference to a GMime object of type T.
template <class T>
class ref_t {
public:
    ref_t() noexcept = default;
    // Takes over the reference a GMime constructor returned.
    static ref_t adopt(T* object) noexcept
    {
        ref_t r;
        r.object_ = object;
        return r;
    }
    // Takes a new reference to an object owned elsewhere.
    static ref_t share(T* object) noexcept
    {
        if (object != nullptr)
            detail::ref(object);
        return adopt(object);
    }
    ref_t(ref_t&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref_t& operator=(ref_t&& other) noexcept
    {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ref_t(const ref_t&) = delete;
    ref_t& operator=(const ref_t&) = delete;
    ~ref_t() { reset(); }

    void reset() noexcept
    {
        if (object_ != nullptr)
            detail::unref(object_);
        object_ = nullptr;
    }
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_ = nullptr;
};

// Called once before the first use of GMime (idempotent).
void initialize();

ref_t<GMimeObject> make_multipart(const char* subtype);
ref_t<GMimeObject> make_multipart_mixed();
ref_t<GMimeObject> make_multipart_alternative();
ref_t<GMimeObject> make_multipart_related();
ref_t<GMimeObject> make_part(const char* type, const char* subtype);
ref_t<GMimeObject> make_text_part(const char* subtype);
ref_t<GMimeObject> make_message();
ref_t<GMimeObject> make_message_part(const char* subtype);
ref_t<GMimeContentType> make_content_type(const char* type, const char* subtype);
ref_t<GMimeContentType> clone_content_type(GMimeContentType* content_type);
ref_t<GMimeContentDisposition> clone_content_disposition(GMimeContentDisposition* disposition);
ref_t<GMimeDataWrapper> make_data_wrapper(std::string_view bytes, int encoding);

ref_t<GMimeStream> make_mem_stream();
ref_t<GMimeStream> make_mem_stream(const char* data, std::size_t size);
ref_t<GMimeStream> make_mmap_stream(int fd, int prot, int flags, std::int64_t start, std::int64_t end);
ref_t<GMimeStream> clone_stream(GMimeStream* stream);
ref_t<GMimeStream> make_filter_stream(GMimeStream* stream);
ref_t<GMimeFilter> make_basic_filter(int encoding, bool encode);

ref_t<GMimeObject> parse_message(const char* data, std::size_t size);
// Parses a whole stream into a message; text that does not start with a
// header field is the body of a message with an empty header section.
// body_start, when given, receives where the parse found the body, relative
// to the stream's start: after the empty line that ends the header section,
// the end of a text that is all header, 0 for one without header fields.
// A rebuilt message takes its body from there and from nowhere else.
// More than max_fields header fields, its parts' included, fail the parse
// ("message has more than N header fields"), having built few more;
// fields_built, when given, receives how many a parse that succeeds built.
// lead_in, when given, receives how many bytes the parse read in front of the
// stream (the blank line of a text without header fields): GMime's offsets
// of header fields count them.
ref_t<GMimeObject> parse_message_stream(GMimeStream* stream, std::int64_t* body_start = nullptr,
                                        std::size_t max_fields = zx::lua::limits::header_fields,
                                        std::size_t* fields_built = nullptr, std::int64_t* lead_in = nullptr);

bool is_multipart(GMimeObject* object);
bool is_part(GMimeObject* object);
bool is_message(GMimeObject* object);
bool is_message_part(GMimeObject* object);
bool is_text_part(GMimeObject* object);
bool is_mailbox(InternetAddress* address);
bool is_group(InternetAddress* address);
GMimeMultipart* as_multipart(GMimeObject* object);
GMimePart* as_part(GMimeObject* object);
GMimeMessage* as_message(GMimeObject* object);
GMimeMessagePart* as_message_part(GMimeObject* object);
GMimePart* as_text_part(GMimeObject* object);
InternetAddressMailbox* as_mailbox(InternetAddress* address);
InternetAddressGroup* as_group(InternetAddress* address);

// A message stands for its top-level part ("Bad GObject" when it has none).
GMimeObject* top_part(GMimeObject* object);

int part_count(GMimeObject* object);
GMimeObject* get_part(GMimeObject* object, int index);
GMimeObject* message_of(GMimeMessagePart* part);
bool remove_part(GMimeObject* object, GMimeObject* child);
// A container whose split found no part (its delimiter never occurs, no
// boundary parameter, delimiter lines GMime does not see) is read as one
// text leaf of its raw bytes, which the message's parse attaches to it; owner
// keeps the bytes alive. Null for every other object.
struct unsplit_t {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
};
void set_unsplit(GMimeObject* object, unsplit_t content);
const unsplit_t* unsplit(GMimeObject* object);

// A container read from other bytes than GMime split: a message/rfc822 in
// base64 or quoted-printable (GMime keeps it as one opaque part), read from
// its decoded bytes, or as it stands when only its label names the encoding;
// a multipart really in quoted-printable, read from its decoded bytes. The
// message's parse grafts that reading on; part walks descend into inner (the
// message, or the multipart at its top) instead of what GMime built. A
// rebuild never sees a graft: it works on a fresh parse of the stored bytes.
struct graft_t {
    ref_t<GMimeObject> message;
    std::shared_ptr<const std::string> bytes;  // what the message was parsed from
    GMimeObject* inner = nullptr;
};
void set_graft(GMimeObject* object, graft_t graft);
// What part walks read in place of object's own parts; null without a graft.
GMimeObject* grafted(GMimeObject* object);

// Raw content in a transfer encoding, decoded (base64 keeps an unpadded last
// quantum).
std::string decode_content(std::string_view raw, int encoding);

// A part with content of its own: a GMime leaf (not grafted) or an unsplit
// container.
bool has_content(GMimeObject* object);
bool is_text(GMimeObject* object);
bool is_leaf(GMimeObject* object);
bool has_type(GMimeObject* object, const char* type, const char* subtype);
// The Content-Type subtype, owned by GMime; null when the object has none.
const char* media_subtype(GMimeObject* object);

// Line ends as written: GMime's own (LF), or CR LF for mail that goes on a
// wire (SMTP and the milter protocol carry every line ended by CR LF).
enum class newline_t { lf, crlf };
std::string write_to_string(GMimeObject* object, newline_t newline = newline_t::lf);
std::string write_content_to_string(GMimeObject* object, newline_t newline = newline_t::lf);
std::string get_part_contents(GMimeObject* object);
void set_content(GMimeObject* part, std::string_view bytes);
void set_encoded_content(GMimeObject* part, std::string_view bytes);
bool is_attachment_or_inline(GMimeObject* object);
std::optional<std::string_view> file_name(GMimeObject* object);

// The header list of an object (not owned); "Bad GObject" when it has none.
GMimeHeaderList* get_header_list(GMimeObject* object);

// GMime keeps a field's raw value (everything after the colon, its line end
// included) as a C string, cut at a NUL byte. The message's parse gives each
// field of object and of its parts that holds one its whole value, read from
// bytes at the field's offset (less lead_in); owner keeps bytes alive.
void keep_whole_raw_values(GMimeObject* object, std::string_view bytes, std::int64_t lead_in,
                           const std::shared_ptr<const void>& owner);
// The field's raw value, whole; empty for a field without one.
std::string_view raw_value(GMimeHeader* header);

// An unstructured header value unfolded, trimmed and with RFC 2047 encoded
// words decoded to UTF-8. Adjacent encoded words are joined (GMime drops the
// second of two when the first ends in "="); text that is not an encoded word
// is kept byte for byte.
std::string decode_header_value(std::string_view raw);

// Content transfer encodings as GMime numbers them.
inline constexpr int encoding_default = 0;
inline constexpr int encoding_binary = 3;
inline constexpr int encoding_base64 = 4;
inline constexpr int encoding_quoted_printable = 5;
inline constexpr int encoding_uuencode = 6;

// Characters outside the alphabet are skipped and "=" ends only the quantum
// it pads (GMime's own decoder stops at the first "=").
using base64_decoder_t = ks::util::base64_decoder_t;

}  // namespace ks::gmime
