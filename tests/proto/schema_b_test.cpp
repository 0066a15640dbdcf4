// Wire contract of the sibling-daemon, mail-queue, statistics, rule-set and
// native-check schemas: field numbers, labels, types, defaults and enum values
// with their display texts, checked against the generated descriptors.
#include "annotation.pb.h"
#include "antispam_client_ipc.pb.h"
#include "cantod_kestrad_ipc.pb.h"
#include "connection_match.pb.h"
#include "dnsxl.pb.h"
#include "event.pb.h"
#include "kestrad_client_ipc.pb.h"
#include "lirvex_client_ipc.pb.h"
#include "mail_quarantine_entry.pb.h"
#include "mail_quarantine_kestrad_ipc.pb.h"
#include "mime_scan_report.pb.h"
#include "ostrav_client_ipc.pb.h"
#include "protocol_info.pb.h"
#include "rules.pb.h"
#include "scan_report.pb.h"
#include "selvad_client_ipc.pb.h"
#include "spam_report.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

namespace {

namespace pb = google::protobuf;

using L = pb::FieldDescriptor::Label;
// Short aliases for the descriptor labels, so that a table row reads like a line of a .proto file.
// Members of a oneof also report LABEL_OPTIONAL, so they are listed as opt: url_host_dnsxl_in_list
// is opt in the Fields table although it belongs to the condition oneof.
constexpr L opt = pb::FieldDescriptor::LABEL_OPTIONAL;
constexpr L req = pb::FieldDescriptor::LABEL_REQUIRED;
constexpr L rep = pb::FieldDescriptor::LABEL_REPEATED;

// Referencing one message of each file links its descriptors into the pool.
const pb::FileDescriptor* const files[] = {
    mq::Entry::descriptor()->file(),          mq::Kestrad2MailQuarantineMessage::descriptor()->file(),
    ov::ClientMessage::descriptor()->file(),  zx::ScanReport::descriptor()->file(),
    zx::SpamReport::descriptor()->file(),     ase::ClientMessage::descriptor()->file(),
    ase::ProtocolInfo::descriptor()->file(),  lx::ClientMessage::descriptor()->file(),
    sv::ClientMessage::descriptor()->file(),  ca::Kestrad2CantoDMessage::descriptor()->file(),
    ca::MailEvent::descriptor()->file(),      zx::DNSxL::descriptor()->file(),
    ks::MimeScanReport::descriptor()->file(), ks::ClientMessage::descriptor()->file(),
    zx::RuleSet::descriptor()->file(),        zx::ConnectionMatch::descriptor()->file(),
};

// Names a field's type in the spelling the tables use: the package-qualified name for a message or
// enum, the .proto keyword for a scalar. message_type() and enum_type() return null when the field
// is of another kind, which is what selects the branch. The named kinds have to be tried first,
// because type_name() would give just "message" or "enum" for them and a swap of one message type
// for another would pass unnoticed.
std::string type_of(const pb::FieldDescriptor* f)
{
    if (f->message_type())
        return f->message_type()->full_name();
    if (f->enum_type())
        return f->enum_type()->full_name();
    // This is the declared type and not the C++ one. "string" and "bytes" share std::string in C++
    // and the same wire type, so a comparison by C++ type could not tell mq.SmtpSender.sender from
    // zx.ScanReport.object.
    return f->type_name();
}

// Looks each schema up by file name in the pool of compiled-in descriptors, then checks its
// package and syntax. The package is part of the full names that the other tests search by, so a
// changed package also shows up there as failed lookups.
TEST(SchemaB, FilesAreProto2InTheirPackages)
{
    // The file name must be spelled as it was registered when the schema was compiled, here
    // without a directory.
    struct row_t {
        const char* file;
        const char* package;
    };
    const row_t rows[] = {
        {"mail_quarantine_entry.proto", "mq"},
        {"mail_quarantine_kestrad_ipc.proto", "mq"},
        {"ostrav_client_ipc.proto", "ov"},
        {"scan_report.proto", "zx"},
        {"spam_report.proto", "zx"},
        {"antispam_client_ipc.proto", "ase"},
        {"protocol_info.proto", "ase"},
        {"lirvex_client_ipc.proto", "lx"},
        {"selvad_client_ipc.proto", "sv"},
        {"cantod_kestrad_ipc.proto", "ca"},
        {"event.proto", "ca"},
        {"dnsxl.proto", "zx"},
        {"mime_scan_report.proto", "ks"},
        {"kestrad_client_ipc.proto", "ks"},
        {"rules.proto", "zx"},
        {"connection_match.proto", "zx"},
    };
    // Keeps the two lists the same length, 16 entries now, so a schema added to one of them must
    // be added to the other. Just the counts are compared; nothing pairs files[i] with rows[i],
    // and the order of the rows does not matter.
    ASSERT_EQ(std::size(files), std::size(rows));
    for (const auto& r : rows) {
        const auto* file = pb::DescriptorPool::generated_pool()->FindFileByName(r.file);
        // A fatal assertion, since the next lines dereference the pointer. It ends the whole test,
        // so the rows after a missing file are not checked in that run.
        ASSERT_NE(file, nullptr) << r.file;
        EXPECT_EQ(file->package(), r.package) << r.file;
        // Proto2 is what gives these schemas required fields, explicit defaults and closed enums,
        // which the later tests depend on.
        EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO2) << r.file;
    }
}

// Pins a selection of fields by number, label and type. On the wire a field is identified by its
// number and wire type, not its name: session_id, number 6 and length-delimited, is sent with the
// key (6 << 3) | 2 = 50. Renumbering it would make peers built from the earlier schema miss it or
// read it as something else. A field that has no row here is not checked, so a new field passes
// until a row is added for it.
TEST(SchemaB, Fields)
{
    // Message names are fully qualified, and nested types are joined with dots, as in
    // ca.MailEvent.MimePart. Field names are the bare names from the schema.
    struct row_t {
        const char* message;
        const char* field;
        int number;
        L label;
        // Compared with the result of type_of(), so scalars use the .proto keyword and messages or
        // enums the full name with package. The exact scalar matters: a float such as
        // ks.Match.spam_score takes four bytes on the wire, a double such as
        // zx.ScanReport.user_time takes eight.
        const char* type;
    };
    const row_t rows[] = {
        // mail queue entries
        {"mq.SmtpSender", "sender", 1, req, "string"},
        {"mq.SmtpSender", "esmtp", 2, rep, "string"},
        {"mq.SmtpConnect", "port", 3, opt, "uint32"},
        {"mq.TavrixAnalysis", "id", 2, req, "string"},
        {"mq.MimePart", "scan_report", 2, opt, "bytes"},
        {"mq.MimePart", "tavrix_sample", 3, rep, "mq.TavrixSample"},
        {"mq.Url", "category", 3, rep, "zx.UrlCategory"},
        {"mq.Entry", "session_id", 6, opt, "string"},
        {"mq.Entry", "message_size", 8, opt, "uint64"},
        {"mq.Entry", "received_ts", 11, opt, "uint64"},
        {"mq.EntryUpdate", "status", 6, opt, "mq.Status"},
        {"mq.EntryUpdate", "smtp_sender", 7, opt, "mq.SmtpSender"},
        // mail queue protocol
        {"mq.QueueKey", "next_access_ts", 2, req, "uint64"},
        {"mq.Kestrad2MailQuarantineMessage", "tag", 1, req, "mq.Kestrad2MailQuarantineMessage.Tag"},
        {"mq.Kestrad2MailQuarantineMessage", "entry_update", 6, opt, "mq.EntryUpdate"},
        {"mq.Kestrad2MailQuarantineMessage", "limit", 30, opt, "uint64"},
        {"mq.Kestrad2MailQuarantineMessage", "next_access_ts", 31, opt, "uint64"},
        {"mq.MailQuarantine2KestradMessage", "queue_key_list", 30, rep, "mq.QueueKey"},
        {"mq.MailQuarantine2KestradMessage", "store_path", 98, opt, "bytes"},
        {"mq.MailQuarantine2KestradMessage", "error", 100, opt, "zx.Error"},
        // scanning daemon
        {"ov.ScanOptions", "max_size_to_scan", 13, opt, "uint64"},
        {"ov.ScanOptions", "threat_hash", 21, rep, "ov.HashType"},
        {"ov.ClientMessage", "origin", 2, opt, "zx.Application"},
        {"ov.ClientMessage", "soft_error", 8, opt, "bool"},
        {"ov.ServerMessage", "window_change", 6, opt, "int32"},
        {"ov.ServerMessage", "error", 100, opt, "zx.Error"},
        // reports
        {"zx.ScanReport", "object", 1, req, "bytes"},
        {"zx.ScanReport", "item", 20, rep, "zx.ScanReport"},
        {"zx.ScanReport", "user_time", 22, opt, "double"},
        {"zx.ScanReport", "packer_type", 50, rep, "uint32"},
        {"zx.ScanReport", "fork_pid", 80, opt, "uint32"},
        {"zx.Virus", "type", 1, req, "zx.VirusType"},
        {"zx.SpamScore", "score", 2, req, "int64"},
        {"zx.SpamReport", "version", 3, req, "string"},
        // anti-spam engine
        {"ase.ClientMessage", "protocol_info", 5, opt, "ase.ProtocolInfo"},
        {"ase.ClientMessage", "file_start", 1000, opt, "uint64"},
        {"ase.ClientMessage", "file_end", 1001, opt, "uint64"},
        {"ase.ServerMessage", "error", 100, opt, "zx.Error"},
        {"ase.ProtocolInfo", "smtpout", 2, opt, "bool"},
        {"ase.ProtocolInfo", "rcptto", 13, rep, "string"},
        // URL-category and look-up daemons
        {"lx.UrlResult", "error", 1, req, "zx.ErrorCode"},
        {"lx.DecodedUrl", "path", 1, req, "string"},
        {"lx.ClientMessage", "addresses", 5, opt, "zx.IPAddressList"},
        {"lx.ServerMessage", "url_result", 3, opt, "lx.UrlResult"},
        {"sv.ClientMessage", "lookup_type", 3, opt, "sv.LookupType"},
        {"sv.ClientMessage", "check", 7, opt, "string"},
        {"sv.ServerMessage", "data", 3, rep, "bytes"},
        {"sv.ServerMessage", "error", 100, opt, "zx.Error"},
        // statistics
        {"ca.Kestrad2CantoDMessage", "event", 10, opt, "ca.MailEvent"},
        {"ca.MailEvent", "interface", 2, req, "ca.MailEvent.Interface"},
        {"ca.MailEvent", "scan_start", 3, req, "uint64"},
        {"ca.MailEvent", "bcc_status", 15, opt, "ca.MailEvent.BccStatus"},
        {"ca.MailEvent", "error_message", 20, opt, "string"},
        {"ca.MailEvent.MimePart", "content_type", 2, req, "string"},
        {"ca.MailEvent.MimePart", "tavrix_task", 7, rep, "ca.MailEvent.TavrixTask"},
        {"ca.MailEvent.TavrixTask", "maliciousness", 3, opt, "uint32"},
        {"ca.Event", "is_accepted", 1004, req, "bool"},
        {"ca.UnexpectedAppTermination", "exit_code", 5, opt, "zx.ErrorCode"},
        {"ca.UnexpectedAppTermination", "version", 10, opt, "string"},
        // block lists and the native check protocol
        {"zx.DNSxL", "mask", 2, req, "uint32"},
        {"zx.DNSxLReport", "record", 3, rep, "uint32"},
        {"ks.Match", "spam_score", 10, opt, "float"},
        {"ks.Match", "src_ip", 12, opt, "zx.IPAddress"},
        {"ks.BodyPartScanReport", "nested_report", 5, rep, "ks.BodyPartScanReport"},
        {"ks.MimeScanReport", "header_report", 2, rep, "ks.HeaderScanReport"},
        {"ks.ClientMessage", "serial", 2, req, "uint32"},
        {"ks.ClientMessage", "socket", 4, opt, "zx.IPSocket"},
        {"ks.ClientMessage", "envelope_rcpt", 7, rep, "string"},
        {"ks.ClientMessage", "max_compression_ratio", 26, opt, "uint32"},
        {"ks.ServerMessage", "mime_scan_report", 5, opt, "ks.MimeScanReport"},
        {"ks.ServerMessage", "error", 6, opt, "zx.Error"},
        // rule sets
        {"zx.Rule", "action", 2, req, "zx.RuleAction"},
        {"zx.RuleCondition", "src_ip_in_list", 15, opt, "zx.IPList"},
        {"zx.RuleCondition", "total_spam_score_lt", 18, opt, "float"},
        {"zx.RuleCondition", "divert", 22, opt, "zx.Divert"},
        {"zx.RuleCondition", "connection_match_by_url_lookup", 39, opt, "string"},
        {"zx.RuleCondition", "url_host_dnsxl_in_list", 41, opt, "zx.DNSxLList"},
        {"zx.RuleCondition", "list_file", 1000, opt, "string"},
        {"zx.RuleAction", "_match", 1, opt, "zx.RuleMatch"},
        {"zx.RuleAction", "repack", 8, opt, "zx.RuleActionRepack"},
        {"zx.RuleAction", "ask", 16, opt, "zx.RuleActionAsk"},
        {"zx.RuleActionChangeHeader", "value_components", 2, rep, "zx.RuleActionChangeHeader.Value"},
        {"zx.RuleActionChangeHeader.Value", "original_value", 2, opt, "zx.RuleActionChangeHeader.Value.OriginalValue"},
        {"zx.RuleVariable", "scan_report", 6, opt, "zx.ScanReport"},
        {"zx.RuleVariable", "url_host_dnsxl_report", 24, opt, "zx.DNSxLReport"},
        {"zx.ConnectionMatch", "port", 3, opt, "uint32"},
    };
    for (const auto& r : rows) {
        const auto* m = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(r.message);
        // Both lookups return null for an unknown name, and each result is dereferenced right
        // after, so these checks must be fatal. A renamed message or field therefore stops the
        // test at its row.
        ASSERT_NE(m, nullptr) << r.message;
        const auto* f = m->FindFieldByName(r.field);
        ASSERT_NE(f, nullptr) << r.message << "." << r.field;
        // Number, label and type are checked without stopping, so one run reports every mismatch
        // in a row and goes on to the rows after it.
        EXPECT_EQ(f->number(), r.number) << r.message << "." << r.field;
        EXPECT_EQ(f->label(), r.label) << r.message << "." << r.field;
        EXPECT_EQ(type_of(f), r.type) << r.message << "." << r.field << ": got " << type_of(f) << ", want " << r.type;
    }
}

// Numbers the schemas leave unused must stay free.
TEST(SchemaB, UnusedNumbers)
{
    // Each row is a hole between used numbers: mq.Entry, for instance, has session_id at 6 and
    // message_size at 8. If 7 were given to a new field, data that carries an older meaning of
    // that number would be read as the new field.
    struct row_t {
        const char* message;
        int number;
    };
    const row_t rows[] = {{"mq.Entry", 7}, {"zx.RuleAction", 7}, {"ov.ScanOptions", 14}};
    for (const auto& r : rows) {
        const auto* m = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(r.message);
        ASSERT_NE(m, nullptr) << r.message;
        // The lookup gives null both for a number that was never declared and for one marked
        // reserved, so the test does not tell these apart. It covers the message's own fields and
        // not extensions.
        EXPECT_EQ(m->FindFieldByNumber(r.number), nullptr) << r.message << " " << r.number;
    }
}

// Checks which fields exclude one another. Moving a field into or out of a oneof leaves its
// encoding alone, so the number, label and type checks in Fields would still pass. The behaviour
// changes, though: setting one member of a oneof clears the others, and when several arrive in one
// message the last one read wins.
TEST(SchemaB, OneofMembers)
{
    struct row_t {
        const char* message;
        const char* field;
        const char* oneof;  // "" when the field is outside every oneof
    };
    const row_t rows[] = {
        {"zx.RuleCondition", "protocol_in_list", "condition"},
        {"zx.RuleCondition", "url_host_dnsxl_in_list", "condition"},
        {"zx.RuleCondition", "negative", ""},
        {"zx.RuleCondition", "list_file", ""},
        {"zx.RuleAction", "_match", ""},
        {"zx.RuleAction", "block_as_match", "action"},
        {"zx.RuleAction", "set_unwrap_ssl", "action"},
        {"zx.RuleActionChangeHeader.Value", "literal", "value"},
        {"zx.RuleMatch", "threat_category", "match"},
        {"zx.RuleVariable", "protocol", "variable"},
        {"ks.Match", "virus", "match"},
        {"ks.Match", "dnsxl", "match"},
        {"ca.UnexpectedAppTermination", "signo", "reason"},
        {"ca.UnexpectedAppTermination", "pid", ""},
    };
    for (const auto& r : rows) {
        const auto* m = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(r.message);
        ASSERT_NE(m, nullptr) << r.message;
        const auto* f = m->FindFieldByName(r.field);
        ASSERT_NE(f, nullptr) << r.message << "." << r.field;
        const auto* o = f->containing_oneof();
        // containing_oneof() is null for a field outside a oneof. Mapping that to an empty string
        // lets such rows, like negative and list_file of zx.RuleCondition, go through the same
        // comparison as the members.
        EXPECT_EQ(o ? o->name() : std::string(), r.oneof) << r.message << "." << r.field;
    }
    // The totals catch members that have no row above. Adding or removing one condition changes 40
    // to 41 or 39 and fails here, so a deliberate change to one of these oneofs has to update its
    // count as well. Fields outside the oneof, such as negative, are not included.
    EXPECT_EQ(zx::RuleCondition::descriptor()->FindOneofByName("condition")->field_count(), 40);
    EXPECT_EQ(zx::RuleAction::descriptor()->FindOneofByName("action")->field_count(), 14);
    EXPECT_EQ(zx::RuleVariable::descriptor()->FindOneofByName("variable")->field_count(), 24);
    EXPECT_EQ(ks::Match::descriptor()->FindOneofByName("match")->field_count(), 12);
}

// Reads default-constructed messages, so each getter returns the default compiled in from the
// schema. An unset field is not sent, and the receiver fills in its own default. Changing one of
// these values therefore alters what an omitted field means between two programs built from
// different schemas.
TEST(SchemaB, Defaults)
{
    const ov::ScanOptions o;
    // 3600000 ms is 60 * 60 * 1000, one hour.
    EXPECT_EQ(o.scan_timeout_ms(), 3600000u);
    EXPECT_FALSE(o.cure());
    EXPECT_TRUE(o.heuristic_analysis());
    EXPECT_EQ(o.packer_max_level(), 8u);
    EXPECT_EQ(o.archive_max_level(), 8u);
    EXPECT_EQ(o.mail_max_level(), 8u);
    EXPECT_EQ(o.container_max_level(), 8u);
    EXPECT_EQ(o.max_compression_ratio(), 500u);
    EXPECT_FALSE(o.list_clean_items());
    EXPECT_FALSE(o.report_component_info());
    // 18446744073709551615 is 2^64 - 1, the largest uint64, so no size held in that type can
    // exceed this default. The same value is the default of max_size_to_scan, while
    // min_size_to_scan starts at 0.
    EXPECT_EQ(o.max_size_to_extract(), 18446744073709551615u);
    EXPECT_EQ(o.min_size_to_scan(), 0u);
    EXPECT_EQ(o.max_size_to_scan(), 18446744073709551615u);

    const zx::ScanReport r;
    EXPECT_FALSE(r.cured());
    EXPECT_FALSE(r.cured_by_deletion());
    EXPECT_FALSE(r.boot());
    EXPECT_EQ(r.virus_size(), 0);
    // item is a repeated field of nested reports, so item_size() is the number of elements and not
    // a size in bytes. A fresh report has no children.
    EXPECT_EQ(r.item_size(), 0);
    EXPECT_FALSE(r.has_error());

    const zx::RuleCondition c;
    // Proto2 tracks presence, so an absent negative differs from one explicitly set to false even
    // though the getter returns false for both. The pair of checks pins both halves: nothing is
    // set, and the value read is false.
    EXPECT_FALSE(c.has_negative());
    EXPECT_FALSE(c.negative());
    // The hint is a custom option attached to the field definition. It is not part of any
    // message's data, so it has to be read from the field's descriptor through the extension
    // identifier.
    const auto& hint = zx::RuleCondition::descriptor()->FindFieldByName("list_file")->options().GetExtension(zx::hint);
    EXPECT_EQ(hint, zx::HINT_ABSPATH);
}

// Pins enum numbers, which are what travels on the wire, together with the display text attached
// to a value as the lex option. The rows are a sample, so a value without a row is not checked.
// Zero can be a real value, as with SP_LEGIT and LOOKUP_LDAP, and must not be taken to mean "not
// set".
TEST(SchemaB, EnumValues)
{
    struct row_t {
        const char* enum_name;
        const char* value;
        int number;
        const char* lex;  // nullptr: the value has no display text
    };
    const row_t rows[] = {
        {"mq.Status", "SMTP_FRESH", 1, nullptr},
        {"mq.Status", "BCC_ACCEPTED", 4, nullptr},
        {"mq.Kestrad2MailQuarantineMessage.Tag", "SUBSCRIBE_TO_QUEUE_CHANGES", 6, nullptr},
        {"mq.MailQuarantine2KestradMessage.Tag", "STORE_STATE_NOTIFICATION", 7, nullptr},
        {"mq.MailQuarantine2KestradMessage.Tag", "ALARM", 8, nullptr},
        {"ov.HashType", "SHA256", 2, nullptr},
        {"ov.ClientMessage.ClientMessageTag", "RESET", 6, nullptr},
        {"ov.ServerMessage.ServerMessageTag", "ADJUST_WINDOW", 5, nullptr},
        {"zx.ArchiveType", "SE_CONTAINER", 3, "Container"},
        {"zx.VirusType", "SE_KNOWN_VIRUS", 1, "Known virus"},
        {"zx.VirusType", "SE_JOKE", 6, "Joke program"},
        {"zx.VirusType", "SE_HACKTOOL", 8, "Hacktool"},
        {"zx.ScanError", "SE_NAME_TOO_LONG", 5, "Path or filename is too long"},
        {"zx.ScanError", "SE_ARCH_NO_MEMORY", 24, "Not enough memory to process archive"},
        {"zx.ScanError", "SE_SCAN_TIMEOUT", 40, "Scan timeout expired"},
        {"zx.ScanError", "SE_MULTISCAN_TOO_LATE", 46, "Cannot join multiscan"},
        {"zx.ScanError", "SE_NON_SUPPORTED_DISK", 50, "Non-supported disk"},
        {"zx.ScanError", "SE_UNEXPECTED_ERROR", 100, "Unexpected error"},
        {"zx.SpamState", "SP_LEGIT", 0, "Not a spam"},
        {"zx.SpamState", "SP_VIRUS", 2, "Message contains a virus detected by the anti-spam engine"},
        {"zx.SpamState", "SP_SUSPICIOUS", 6, "Message with suspicious contents"},
        {"zx.SpamState", "SP_DCE", 12, "Dirty commercial email (ad message)"},
        {"zx.SpamState", "SP_SCAM", 102, "Message is scam"},
        {"ase.ClientMessage.MessageTag", "UPLOAD_FILE", 1000, nullptr},
        {"ase.ServerMessage.MessageTag", "GET_SPAM_REPORT_RESPONSE", 1, nullptr},
        {"lx.ClientMessage.ClientMessageTag", "CHECK_URL_REQUEST", 1, nullptr},
        {"sv.LookupType", "LOOKUP_LDAP", 0, "ldap"},
        {"sv.LookupType", "LOOKUP_PQ", 20, "pq"},
        {"sv.LookupType", "LOOKUP_ALLMATCH", 40, "allmatch"},
        {"sv.LookupType", "LOOKUP_MASK", 43, "mask"},
        {"sv.ServerMessage.ServerMessageTag", "CHECK_RESPONSE", 2, nullptr},
        {"ca.Kestrad2CantoDMessage.Kestrad2CantoDMessageTag", "EVENT_NOTIFICATION", 1, nullptr},
        {"ca.MailEvent.Interface", "BCC", 5, nullptr},
        {"ca.MailEvent.MilterStatus", "MILTER_REJECT", 3, "REJECT"},
        {"ca.MailEvent.SmtpStatus", "SMTP_TEMPFAIL", 4, "TEMPFAIL"},
        {"ca.MailEvent.BccStatus", "BCC_DISCARD", 2, "DISCARD"},
        {"ca.EventType", "EVENT_UNEXPECTED_APP_TERMINATION", 2, "UnexpectedAppTermination"},
        {"ks.ClientMessage.ClientMessageTag", "CANCEL", 2, nullptr},
        {"ks.ServerMessage.ServerMessageTag", "READY_CHUNK", 3, nullptr},
        {"zx.Direction", "D_RESPONSE", 2, "response"},
        {"zx.Divert", "D_FORWARD", 3, "forward"},
    };
    for (const auto& r : rows) {
        const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(r.enum_name);
        ASSERT_NE(e, nullptr) << r.enum_name;
        // Searches this enum alone by the bare value name. Protobuf scopes value names beside
        // their enum and not inside it, so the full name of SHA256 is ov.SHA256 and not
        // ov.HashType.SHA256.
        const auto* v = e->FindValueByName(r.value);
        ASSERT_NE(v, nullptr) << r.enum_name << "." << r.value;
        EXPECT_EQ(v->number(), r.number) << r.enum_name << "." << r.value;
        const auto& options = v->options();
        // A null lex demands that the option is absent, which is stricter than an empty text:
        // HasExtension() would be true for a text set to "". Giving such a value a display text
        // means changing its row too.
        if (r.lex == nullptr) {
            EXPECT_FALSE(options.HasExtension(zx::lex)) << r.enum_name << "." << r.value;
        } else {
            // If the option is missing, GetExtension() returns the option's default instead of
            // failing, so a lost display text shows up here as a mismatch with the expected text.
            EXPECT_EQ(options.GetExtension(zx::lex), r.lex) << r.enum_name << "." << r.value;
        }
    }
}

// Gaps in the numbering are part of the contract: readers must not assume a
// dense range.
TEST(SchemaB, EnumGaps)
{
    // The numbers listed must have no value in the named enum. Similar enums do not share a
    // numbering: 3 is MILTER_REJECT in ca.MailEvent.MilterStatus but a gap in SmtpStatus, where
    // SMTP_TEMPFAIL is 4, so a number cannot be carried over from one to the other. zx.VirusType
    // has no 0, so a zero-initialised integer is not a valid virus type.
    struct row_t {
        const char* enum_name;
        int number;
    };
    const row_t rows[] = {
        {"zx.SpamState", 4},  {"zx.SpamState", 5},  {"zx.SpamState", 9},
        {"zx.ScanError", 45}, {"zx.ScanError", 11}, {"ca.MailEvent.SmtpStatus", 3},
        {"sv.LookupType", 2}, {"zx.VirusType", 0},
    };
    for (const auto& r : rows) {
        const auto* e = pb::DescriptorPool::generated_pool()->FindEnumTypeByName(r.enum_name);
        ASSERT_NE(e, nullptr) << r.enum_name;
        // Null means that no value has this number. Filling a gap on purpose requires removing its
        // row here.
        EXPECT_EQ(e->FindValueByNumber(r.number), nullptr) << r.enum_name << " " << r.number;
    }
}

// The statistics envelope carries the event kinds as extensions.
TEST(SchemaB, EventExtensions)
{
    // Names are qualified by package, as the extensions are declared at file scope in ca. Their
    // numbers share one number space with the ordinary fields of ca.Event, such as is_accepted at
    // 1004, so they must not collide with those.
    struct row_t {
        const char* name;
        int number;
        const char* type;
    };
    const row_t rows[] = {{"ca.mail_event", 1, "ca.MailEvent"},
                          {"ca.unexpected_app_termination", 2, "ca.UnexpectedAppTermination"}};
    for (const auto& r : rows) {
        const auto* x = pb::DescriptorPool::generated_pool()->FindExtensionByName(r.name);
        ASSERT_NE(x, nullptr) << r.name;
        EXPECT_EQ(x->number(), r.number) << r.name;
        // For an extension, containing_type() is the message being extended and not the place
        // where the extension is declared. This check ties both event kinds to ca.Event.
        EXPECT_EQ(x->containing_type()->full_name(), "ca.Event") << r.name;
        EXPECT_EQ(type_of(x), r.type) << r.name;
    }
}

// Closed enums: a value outside the enum in a required field leaves the field
// unset, so the message does not parse.
TEST(SchemaB, ClosedEnumsRefuseUnknownValues)
{
    // Each row pairs raw wire bytes with the parser for one message type, so three different
    // messages fit in one table.
    struct row_t {
        const char* name;
        // The bytes are key and value pairs. 0x08 is (1 << 3) | 0, field 1 as a varint, and 0x10
        // is field 2 as a varint. "\x08\x65\x10\x05" thus reads as field 1 = 101 and field 2 = 5.
        // With 4 in field 1, an undefined zx.SpamState, the value is set aside as an unknown
        // field, field 1 counts as missing and the parse fails.
        std::string bytes;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing. Adding a capture would stop the table from compiling.
        bool (*parses)(const std::string&);
        bool want;
    };
    // ParseFromString() returns false when a required field is missing, even if the bytes
    // themselves are well formed. ParsePartialFromString() skips that check and would accept the
    // undefined values. The parsed message is a temporary, since just the result matters.
    auto spam_score = [](const std::string& b) { return zx::SpamScore().ParseFromString(b); };
    auto mq_reply = [](const std::string& b) { return mq::MailQuarantine2KestradMessage().ParseFromString(b); };
    auto native = [](const std::string& b) { return ks::ClientMessage().ParseFromString(b); };
    const row_t rows[] = {
        {"spam state 1", std::string("\x08\x01\x10\x05", 4), spam_score, true},
        {"spam state 4 is undefined", std::string("\x08\x04\x10\x05", 4), spam_score, false},
        {"spam state 101", std::string("\x08\x65\x10\x05", 4), spam_score, true},
        {"queue alarm", std::string("\x08\x08", 2), mq_reply, true},
        {"queue tag 9 is undefined", std::string("\x08\x09", 2), mq_reply, false},
        {"native cancel", std::string("\x08\x02\x10\x07", 4), native, true},
        {"native without serial", std::string("\x08\x01", 2), native, false},
    };
    for (const auto& r : rows) {
        // The "native without serial" row fails for a different reason from the undefined enum
        // values: serial, the required field 2, is not in the bytes at all. "native cancel"
        // supplies it as 7 and parses.
        bool got = r.parses(r.bytes);
        EXPECT_EQ(got, r.want) << r.name << ": got " << got << ", want " << r.want;
    }
}

}  // namespace
