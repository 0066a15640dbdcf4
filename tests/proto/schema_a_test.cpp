// Descriptor checks of the configuration, control-link, state, statistics and
// incident schemas: numbers, labels, types, one-of membership, options and
// enum display texts as the suite's wire contract fixes them.
#include "annotation.pb.h"
#include "application.pb.h"
#include "incident.pb.h"
#include "kestrad_appinfo.pb.h"
#include "kestrad_appstat.pb.h"
#include "kestrad_config.pb.h"
#include "list.pb.h"
#include "local_user.pb.h"
#include "lua_chunk.pb.h"
#include "network.pb.h"
#include "pair.pb.h"
#include "password.pb.h"
#include "protocol.pb.h"
#include "quorad_kestrad_ipc.pb.h"
#include "size_limit.pb.h"
#include "socket.pb.h"
#include "url_category.pb.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

namespace pb = google::protobuf;

// Referencing one type of every file links it, so the pool knows it.
const pb::DescriptorPool* pool()
{
    // The lambda runs once, on the first call, and later calls return the saved pointer. A local
    // static is also initialised in a thread-safe way, so tests may call this from anywhere
    // without a set-up step.
    static const pb::DescriptorPool* p = [] {
        // A generated file registers all its types together, so one type per file is enough. A
        // linker may drop an object of a static library that nothing refers to, and the lookups by
        // name would then return null. A new schema file whose types are looked up by name needs
        // an entry here.
        const pb::Descriptor* linked[] = {
            zx::IPAddress::descriptor(),      zx::IPNetwork::descriptor(),
            zx::StringPair::descriptor(),     zx::SizeLimit::descriptor(),
            zx::LocalUser::descriptor(),      zx::LuaChunk::descriptor(),
            zx::Password::descriptor(),       zx::StringList::descriptor(),
            zx::AppInfo::descriptor(),        zx::NetIncident::descriptor(),
            zx::KestradConfig::descriptor(),  zx::KestradAppInfo::descriptor(),
            zx::KestradAppStat::descriptor(), zx::Kestrad2QuoradMessage::descriptor(),
        };
        (void)linked;
        (void)zx::Protocol_descriptor();
        (void)zx::UrlCategory_descriptor();
        // The generated pool belongs to the protobuf library and lives as long as the process, so
        // callers must not delete it or the descriptors they get from it.
        return pb::DescriptorPool::generated_pool();
    }();
    return p;
}

// Turns the label into the word used in the tables. Members of a one-of carry the optional label
// too, which is why rows such as zx.AnySocket "local" say "optional" as well as naming their
// one-of.
std::string label_of(const pb::FieldDescriptor* f)
{
    switch (f->label()) {
    case pb::FieldDescriptor::LABEL_REQUIRED:
        return "required";
    case pb::FieldDescriptor::LABEL_REPEATED:
        return "repeated";
    default:
        return "optional";
    }
}

// Gives the type as a schema writer would spell it: the full name for a message or an enum, the
// keyword for a scalar. At most one of the two descriptor pointers is set for a field, so the
// order of the tests does not matter, but the scalar case has to come last.
std::string type_of(const pb::FieldDescriptor* f)
{
    if (f->message_type())
        return f->message_type()->full_name();
    if (f->enum_type())
        return f->enum_type()->full_name();
    // type_name() is the declared type, not the C++ one. It tells "string" from "bytes" and would
    // tell "int32" from "sint32", which share a C++ type but differ on the wire. For a message
    // field it would say just "message", hence the two tests above.
    return f->type_name();
}

// Name of the one-of a field belongs to, or an empty string for a plain field, which is what the
// last column of the field table holds. The "real" accessor skips the synthetic one-of that
// protobuf makes for a proto3 optional field.
std::string oneof_of(const pb::FieldDescriptor* f)
{
    const auto* o = f->real_containing_oneof();
    return o ? o->name() : "";
}

// One expected field. The message name and the number find the field; the other columns are then
// compared with what the descriptor says. They are compared as std::string against const char*, so
// by content and not by pointer.
struct field_row_t {
    const char* message;
    int number;
    const char* name;
    const char* label;
    const char* type;
    const char* oneof;
};

// Rows may stand in any order, but the set for a message must be complete, because the test also
// compares row counts. Numbers may have gaps: zx.MailIncident has rows for 1 to 3, 5 to 9 and 20,
// so nine rows, and a field declared as 4 would fail the count. When a field is added to one of
// these messages, add its row here too.
const field_row_t field_rows[] = {
    {"zx.IPAddress", 1, "address", "required", "string", ""},
    {"zx.IPSocket", 1, "address", "required", "string", ""},
    {"zx.IPSocket", 2, "port", "required", "uint32", ""},
    {"zx.OptionalIPSocket", 1, "socket", "optional", "zx.IPSocket", ""},
    {"zx.IPSocketAnyPort", 1, "address", "required", "string", ""},
    {"zx.IPSocketAnyPort", 2, "port", "required", "uint32", ""},
    {"zx.AnySocket", 1, "local", "optional", "string", "type"},
    {"zx.AnySocket", 2, "ip", "optional", "zx.IPSocket", "type"},
    {"zx.IPNetwork", 1, "address", "required", "string", ""},
    {"zx.IPNetwork", 2, "mask", "required", "uint32", ""},
    {"zx.StringPair", 1, "first", "required", "string", ""},
    {"zx.StringPair", 2, "second", "required", "string", ""},
    {"zx.StringList", 1, "item", "repeated", "string", ""},
    {"zx.PathList", 1, "path", "repeated", "string", ""},
    {"zx.IPAddressList", 1, "ip", "repeated", "zx.IPAddress", ""},
    {"zx.IPSocketList", 1, "ip", "repeated", "zx.IPSocket", ""},
    {"zx.IPNetworkList", 1, "network", "repeated", "zx.IPNetwork", ""},
    {"zx.IPList", 1, "net_list", "required", "zx.IPNetworkList", ""},
    {"zx.IPList", 2, "addr_list", "required", "zx.IPAddressList", ""},
    {"zx.AnySocketList", 1, "socket", "repeated", "zx.AnySocket", ""},
    {"zx.UrlCategoryList", 1, "item", "repeated", "zx.UrlCategory", ""},
    {"zx.VirusTypeList", 1, "item", "repeated", "zx.VirusType", ""},
    {"zx.VirusList", 1, "item", "repeated", "zx.Virus", ""},
    {"zx.ProtocolList", 1, "item", "repeated", "zx.Protocol", ""},
    {"zx.StringPairList", 1, "item", "repeated", "zx.StringPair", ""},
    {"zx.ConnectionMatchList", 1, "item", "repeated", "zx.ConnectionMatch", ""},
    {"zx.DNSxLList", 1, "item", "repeated", "zx.DNSxL", ""},
    {"zx.SizeLimit", 1, "none", "optional", "zx.SizeLimit.None", "limit"},
    {"zx.SizeLimit", 2, "bytes", "optional", "uint64", "limit"},
    {"zx.LocalUser", 1, "name", "optional", "string", ""},
    {"zx.LocalUser", 2, "uid", "optional", "int64", ""},
    {"zx.LuaChunk", 1, "buffer", "optional", "bytes", "chunk"},
    {"zx.LuaChunk", 2, "file", "optional", "string", "chunk"},
    {"zx.Password", 1, "type", "required", "zx.Password.Type", ""},
    {"zx.Password", 2, "password", "optional", "string", ""},
    {"zx.Password", 3, "secret_key", "optional", "string", ""},
    {"zx.SmtpPassword", 1, "type", "required", "zx.SmtpPassword.Type", ""},
    {"zx.SmtpPassword", 2, "password", "optional", "string", ""},

    {"zx.AppInfo", 1000, "app", "required", "zx.Application", ""},
    {"zx.AppInfo", 1001, "pid", "required", "int32", ""},
    {"zx.AppInfo", 1002, "config_revision", "optional", "uint32", ""},
    {"zx.AppInfo", 1100, "switch_on_time", "optional", "uint64", ""},
    {"zx.AppInfo", 1101, "switch_off_time", "optional", "uint64", ""},
    {"zx.AppInfo", 1102, "exit_time", "optional", "uint64", ""},
    {"zx.AppInfo", 1103, "exit_code", "optional", "zx.ErrorCode", ""},
    {"zx.AppInfo", 1110, "suspended", "optional", "bool", ""},
    {"zx.AppInfo", 1111, "suspend_time", "optional", "uint64", ""},
    {"zx.AppInfo", 1112, "resume_time", "optional", "uint64", ""},
    {"zx.AppStat", 1000, "app", "required", "zx.Application", ""},
    {"zx.AppStat", 1001, "pid", "required", "int32", ""},
    {"zx.ComponentControl", 1, "app", "required", "zx.Application", ""},
    {"zx.ComponentControl", 2, "suspended", "required", "bool", ""},
    {"zx.AppConfig", 1000, "app", "required", "zx.Application", ""},
    {"zx.AppExeInfo", 1, "version", "optional", "string", ""},
    {"zx.AppExeInfo", 2, "install_time", "optional", "uint64", ""},
    {"zx.AppExeInfo", 3, "modification_time", "optional", "uint64", ""},
    {"zx.AppExeInfo", 4, "exe_size", "optional", "uint64", ""},
    {"zx.AppExeInfo", 5, "exe_md5", "optional", "bytes", ""},
    {"zx.AppExeInfo", 6, "exe_owner", "optional", "bytes", ""},

    {"zx.NetIncident", 1, "origin", "required", "zx.Application", ""},
    {"zx.NetIncident", 2, "origin_pid", "required", "int32", ""},
    {"zx.NetIncident", 3, "origin_label", "optional", "string", ""},
    {"zx.NetIncident", 4, "connection", "optional", "zx.Connection", ""},
    {"zx.NetIncident", 10, "connection_block", "optional", "zx.ConnectionBlock", "incident"},
    {"zx.NetIncident", 11, "http_block", "optional", "zx.HttpBlock", "incident"},
    {"zx.NetIncident", 12, "mail_incident", "optional", "zx.MailIncident", "incident"},
    {"zx.MailIncident", 1, "socket", "optional", "zx.IPSocket", ""},
    {"zx.MailIncident", 2, "mail_from", "optional", "string", ""},
    {"zx.MailIncident", 3, "rcpt_to", "repeated", "string", ""},
    {"zx.MailIncident", 5, "viruses", "optional", "zx.MailIncident.Viruses", "reason"},
    {"zx.MailIncident", 6, "url_categories", "optional", "zx.MailIncident.UrlCategories", "reason"},
    {"zx.MailIncident", 7, "spam", "optional", "zx.MailIncident.Spam", "reason"},
    {"zx.MailIncident", 8, "other", "optional", "zx.MailIncident.Other", "reason"},
    {"zx.MailIncident", 9, "message_id", "optional", "string", ""},
    {"zx.MailIncident", 20, "action", "optional", "zx.MailIncident.Action", ""},
    {"zx.MailIncident.Viruses", 1, "scan_report", "repeated", "zx.ScanReport", ""},
    {"zx.MailIncident.UrlCategories", 1, "url_category", "repeated", "zx.UrlCategory", ""},
    {"zx.Connection", 1, "divert", "optional", "zx.Connection.Divert", ""},
    {"zx.Connection", 2, "src_endpoint", "optional", "zx.IPSocket", ""},
    {"zx.Connection", 3, "dst_endpoint", "optional", "zx.IPSocket", ""},
    {"zx.Connection", 4, "sni_host", "optional", "string", ""},
    {"zx.Connection", 5, "protocol", "optional", "zx.Protocol", ""},
    {"zx.Connection", 6, "exe_path", "optional", "string", ""},
    {"zx.Connection", 7, "user", "optional", "string", ""},
    {"zx.HttpBlock", 1, "url", "required", "string", ""},
    {"zx.HttpBlock", 2, "direction", "required", "zx.HttpBlock.Direction", ""},
    {"zx.HttpBlock", 3, "bytes_passed_over", "required", "uint64", ""},
    {"zx.HttpBlock", 10, "category", "optional", "zx.UrlCategory", "reason"},
    {"zx.HttpBlock", 11, "report", "optional", "zx.ScanReport", "reason"},

    {"zx.BlockedRequestStat", 1, "threat", "optional", "uint32", ""},
    {"zx.BlockedRequestStat", 2, "url", "optional", "uint32", ""},
    {"zx.BlockedRequestStat", 3, "spam", "optional", "uint32", ""},
    {"zx.BlockedRequestStat", 4, "other", "optional", "uint32", ""},
    {"zx.HandledRequestStat", 1, "passed", "optional", "uint32", ""},
    {"zx.HandledRequestStat", 2, "repacked", "optional", "zx.BlockedRequestStat", ""},
    {"zx.HandledRequestStat", 3, "rejected", "optional", "zx.BlockedRequestStat", ""},
    {"zx.HandledRequestStat", 4, "errors", "optional", "uint32", ""},
    {"zx.RequestStat", 1, "base", "optional", "uint32", ""},
    {"zx.RequestStat", 2, "in", "optional", "uint32", ""},
    {"zx.RequestStat", 3, "out", "optional", "zx.HandledRequestStat", ""},
    {"zx.KestradAppStat", 1, "native", "optional", "zx.RequestStat", ""},
    {"zx.KestradAppStat", 2, "milter", "optional", "zx.RequestStat", ""},
    {"zx.KestradAppStat", 3, "spamd", "optional", "zx.RequestStat", ""},
    {"zx.KestradAppStat", 4, "rspamd", "optional", "zx.RequestStat", ""},
    {"zx.KestradAppStat", 5, "clients", "optional", "uint32", ""},
    {"zx.KestradAppStat", 6, "smtp", "optional", "zx.RequestStat", ""},

    {"zx.KestradAppInfo", 1, "scan_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 2, "zxs_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 3, "antispam_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 4, "dnsxl_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 5, "milter_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 6, "spamd_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 7, "rspamd_state", "required", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 8, "smtp_state", "optional", "zx.ErrorCode", ""},
    {"zx.KestradAppInfo", 9, "bcc_state", "optional", "zx.ErrorCode", ""},

    {"zx.Kestrad2QuoradMessage", 1, "tag", "required", "zx.Kestrad2QuoradMessage.MessageTag", ""},
    {"zx.Kestrad2QuoradMessage", 2, "config_revision", "optional", "uint32", ""},
    {"zx.Kestrad2QuoradMessage", 3, "stat", "optional", "zx.KestradAppStat", ""},
    {"zx.Kestrad2QuoradMessage", 4, "incident", "repeated", "zx.NetIncident", ""},
    {"zx.Kestrad2QuoradMessage", 5, "info", "optional", "zx.KestradAppInfo", ""},
    {"zx.Kestrad2QuoradMessage", 6, "app", "optional", "zx.Application", ""},
    {"zx.Quorad2KestradMessage", 1, "tag", "required", "zx.Quorad2KestradMessage.MessageTag", ""},
    {"zx.Quorad2KestradMessage", 2, "config_revision", "optional", "uint32", ""},
    {"zx.Quorad2KestradMessage", 3, "config", "optional", "zx.KestradConfig", ""},
    {"zx.Quorad2KestradMessage", 4, "socket_path", "optional", "string", ""},
    {"zx.Quorad2KestradMessage", 5, "appinfo", "repeated", "zx.AppInfo", ""},
    {"zx.Quorad2KestradMessage", 7, "app", "optional", "zx.Application", ""},
    {"zx.Quorad2KestradMessage", 20, "control", "optional", "zx.ComponentControl", ""},
    {"zx.Quorad2KestradMessage", 100, "error", "optional", "zx.Error", ""},
};

// Every message of the table lists all its fields: nothing more is declared.
TEST(SchemaA, FieldsAsTabled)
{
    // Counts rows by message name so that the second loop can compare them with the declared
    // fields. A row entered twice would pass the first loop but make the count one too high.
    std::map<std::string, int> rows_per_message;
    for (const auto& row : field_rows) {
        ++rows_per_message[row.message];
        // The lookups use ASSERT because a null pointer would be used a few lines later; the first
        // such failure ends the whole test. The comparisons use EXPECT, so one run reports every
        // wrong property of the fields it reaches.
        const auto* msg = pool()->FindMessageTypeByName(row.message);
        ASSERT_NE(msg, nullptr) << row.message;
        // The number is what goes over the wire, so it is the key. A renamed field shows up as a
        // wrong name at a known number, while a renumbered one is reported as missing, or as a
        // mismatch if another field has taken its number.
        const auto* f = msg->FindFieldByNumber(row.number);
        ASSERT_NE(f, nullptr) << row.message << " field " << row.number;
        const std::string where = std::string(row.message) + "." + row.name;
        // This message gives the number and not the combined name, since the name is the very
        // thing in doubt here.
        EXPECT_EQ(f->name(), row.name) << row.message << " " << row.number;
        EXPECT_EQ(label_of(f), row.label) << where;
        EXPECT_EQ(type_of(f), row.type) << where;
        EXPECT_EQ(oneof_of(f), row.oneof) << where;
    }
    // With every row found and the counts equal, the table and the message list the same fields.
    // field_count() leaves out extensions: zx.AppInfo has to match its ten rows, although
    // zx.kestrad_info and zx.root_info extend it. The lookup needs no null test, as the loop above
    // has already found each name.
    for (const auto& [name, count] : rows_per_message)
        EXPECT_EQ(pool()->FindMessageTypeByName(name)->field_count(), count) << name;
}

// One expected field of the configuration message. There is no label column because the test wants
// "optional" for each row, and no one-of column because membership is not compared here.
struct config_row_t {
    int number;
    const char* name;
    const char* type;
    // HINT_NONE in a row also covers a field that has no hint option at all.
    zx::LexHint hint;
};

// The whole configuration message: every field optional.
TEST(SchemaA, KestradConfigFields)
{
    // Gaps such as 32, 51 and 71 count as undeclared, because the row count must equal the field
    // count. The rule sets run without a break in each group: set n is field 35 + n for milter, 54
    // + n for spamd and 75 + n for rspamd, with n from 0 to 8. Those 27 rows are the ones expected
    // to be marked deprecated.
    const config_row_t rows[] = {
        {1, "log_level", "zx.LogLevel", zx::HINT_NONE},
        {2, "log", "zx.Log", zx::HINT_NONE},
        {5, "exe_path", "string", zx::HINT_ABSPATH},
        {6, "fixed_socket_path", "string", zx::HINT_ABSPATH},
        {7, "templates_dir", "string", zx::HINT_ABSPATH},
        {8, "report_languages", "zx.StringList", zx::HINT_NONE},
        {9, "repack_password", "zx.Password", zx::HINT_NONE},
        {10, "template_contacts", "string", zx::HINT_NONE},
        {11, "run_as_user", "zx.LocalUser", zx::HINT_NONE},
        {12, "dns_resolver_conf_path", "string", zx::HINT_ABSPATH},
        {13, "idle_time_limit", "uint32", zx::HINT_OPTTIME},
        {14, "spool_dir", "string", zx::HINT_ABSPATH},
        {15, "hostname", "string", zx::HINT_NONE},
        {16, "ca_path", "string", zx::HINT_NONE},
        {20, "scan_timeout", "uint32", zx::HINT_TIME},
        {21, "heuristic_analysis", "bool", zx::HINT_ONOFF},
        {22, "packer_max_level", "uint32", zx::HINT_NONE},
        {23, "archive_max_level", "uint32", zx::HINT_NONE},
        {24, "mail_max_level", "uint32", zx::HINT_NONE},
        {25, "container_max_level", "uint32", zx::HINT_NONE},
        {26, "max_compression_ratio", "uint32", zx::HINT_NONE},
        {27, "max_size_to_extract", "zx.SizeLimit", zx::HINT_NONE},
        {30, "milter_debug_ipc", "bool", zx::HINT_NONE},
        {31, "milter_trace_content", "bool", zx::HINT_NONE},
        {33, "milter_socket", "zx.AnySocketList", zx::HINT_NONE},
        {34, "milter_hook", "zx.LuaChunk", zx::HINT_NONE},
        {35, "milter_rule_set0", "zx.RuleSet", zx::HINT_DEPRECATED},
        {36, "milter_rule_set1", "zx.RuleSet", zx::HINT_DEPRECATED},
        {37, "milter_rule_set2", "zx.RuleSet", zx::HINT_DEPRECATED},
        {38, "milter_rule_set3", "zx.RuleSet", zx::HINT_DEPRECATED},
        {39, "milter_rule_set4", "zx.RuleSet", zx::HINT_DEPRECATED},
        {40, "milter_rule_set5", "zx.RuleSet", zx::HINT_DEPRECATED},
        {41, "milter_rule_set6", "zx.RuleSet", zx::HINT_DEPRECATED},
        {42, "milter_rule_set7", "zx.RuleSet", zx::HINT_DEPRECATED},
        {43, "milter_rule_set8", "zx.RuleSet", zx::HINT_DEPRECATED},
        {50, "spamd_debug_ipc", "bool", zx::HINT_NONE},
        {52, "spamd_socket", "zx.AnySocketList", zx::HINT_NONE},
        {53, "spamd_report_hook", "zx.LuaChunk", zx::HINT_NONE},
        {54, "spamd_rule_set0", "zx.RuleSet", zx::HINT_DEPRECATED},
        {55, "spamd_rule_set1", "zx.RuleSet", zx::HINT_DEPRECATED},
        {56, "spamd_rule_set2", "zx.RuleSet", zx::HINT_DEPRECATED},
        {57, "spamd_rule_set3", "zx.RuleSet", zx::HINT_DEPRECATED},
        {58, "spamd_rule_set4", "zx.RuleSet", zx::HINT_DEPRECATED},
        {59, "spamd_rule_set5", "zx.RuleSet", zx::HINT_DEPRECATED},
        {60, "spamd_rule_set6", "zx.RuleSet", zx::HINT_DEPRECATED},
        {61, "spamd_rule_set7", "zx.RuleSet", zx::HINT_DEPRECATED},
        {62, "spamd_rule_set8", "zx.RuleSet", zx::HINT_DEPRECATED},
        {70, "rspamd_debug_ipc", "bool", zx::HINT_NONE},
        {72, "rspamd_http_socket", "zx.AnySocketList", zx::HINT_NONE},
        {73, "rspamd_socket", "zx.AnySocketList", zx::HINT_NONE},
        {74, "rspamd_hook", "zx.LuaChunk", zx::HINT_NONE},
        {75, "rspamd_rule_set0", "zx.RuleSet", zx::HINT_DEPRECATED},
        {76, "rspamd_rule_set1", "zx.RuleSet", zx::HINT_DEPRECATED},
        {77, "rspamd_rule_set2", "zx.RuleSet", zx::HINT_DEPRECATED},
        {78, "rspamd_rule_set3", "zx.RuleSet", zx::HINT_DEPRECATED},
        {79, "rspamd_rule_set4", "zx.RuleSet", zx::HINT_DEPRECATED},
        {80, "rspamd_rule_set5", "zx.RuleSet", zx::HINT_DEPRECATED},
        {81, "rspamd_rule_set6", "zx.RuleSet", zx::HINT_DEPRECATED},
        {82, "rspamd_rule_set7", "zx.RuleSet", zx::HINT_DEPRECATED},
        {83, "rspamd_rule_set8", "zx.RuleSet", zx::HINT_DEPRECATED},
        {90, "spf_check_timeout", "uint32", zx::HINT_TIME},
        {91, "spf_void_limit", "uint32", zx::HINT_NONE},
        {100, "smtp_debug_ipc", "bool", zx::HINT_NONE},
        {101, "smtp_trace_content", "bool", zx::HINT_NONE},
        {102, "smtp_retry_interval", "uint32", zx::HINT_TIME},
        {103, "smtp_require_tls", "zx.KestradConfig.RequireTLS", zx::HINT_NONE},
        {104, "smtp_ssl_certificate", "string", zx::HINT_NONE},
        {105, "smtp_ssl_key", "string", zx::HINT_NONE},
        {106, "smtp_timeout", "uint32", zx::HINT_TIME},
        {107, "smtp_timeout_action", "zx.KestradConfig.TimeoutAction", zx::HINT_NONE},
        {110, "smtp_socket", "zx.AnySocketList", zx::HINT_NONE},
        {111, "smtp_sender_relay", "zx.AnySocket", zx::HINT_NONE},
        {112, "smtp_hook", "zx.LuaChunk", zx::HINT_NONE},
        {120, "bcc_socket", "zx.AnySocketList", zx::HINT_NONE},
        {121, "bcc_reporter_address", "string", zx::HINT_NONE},
        {122, "bcc_reporter_password", "zx.SmtpPassword", zx::HINT_NONE},
        {123, "bcc_report_recipient_address", "string", zx::HINT_NONE},
        {124, "bcc_smtp_server", "string", zx::HINT_NONE},
        {125, "bcc_timeout", "uint32", zx::HINT_TIME},
        {140, "tavrix_platforms", "zx.StringList", zx::HINT_NONE},
        {141, "tavrix_file_formats", "zx.StringList", zx::HINT_NONE},
        {142, "tavrix_sample_run_time", "uint64", zx::HINT_TIME},
        {1000, "actual_log", "zx.Log", zx::HINT_NONE},
        {1001, "actual_socket", "string", zx::HINT_NONE},
        {1005, "zxs_dir", "string", zx::HINT_NONE},
        {1006, "var_lib_dir", "string", zx::HINT_NONE},
        {1100, "start", "bool", zx::HINT_NONE},
        {1200, "lua_package_path", "string", zx::HINT_NONE},
        {1201, "lua_package_c_path", "string", zx::HINT_NONE},
        {1300, "use_tavrix", "bool", zx::HINT_NONE},
        {1301, "tavrix_api_address", "string", zx::HINT_NONE},
        {1302, "tavrix_api_key", "string", zx::HINT_NONE},
        {1303, "tavrix_proxy_url", "string", zx::HINT_NONE},
    };
    // The descriptor comes straight from the generated class, so a renamed message breaks the
    // build here instead of failing a lookup.
    const auto* msg = zx::KestradConfig::descriptor();
    // EXPECT lets the loop run after a wrong count and name a missing field. If a field was added
    // to the schema without a row, each row still passes and this count alone shows it. The cast
    // avoids comparing signed with unsigned.
    EXPECT_EQ(msg->field_count(), static_cast<int>(std::size(rows)));
    for (const auto& row : rows) {
        const auto* f = msg->FindFieldByNumber(row.number);
        // The row's name is printed along with the number because there is no descriptor to take a
        // name from.
        ASSERT_NE(f, nullptr) << "field " << row.number << " (" << row.name << ")";
        EXPECT_EQ(f->name(), row.name) << row.number;
        EXPECT_EQ(label_of(f), "optional") << row.name;
        EXPECT_EQ(type_of(f), row.type) << row.name;
        // GetExtension on an unset option returns the extension's own default, so presence is
        // tested first and absence is mapped to HINT_NONE explicitly. A field marked HINT_NONE and
        // a field without the option therefore compare equal.
        const auto hint = f->options().HasExtension(zx::hint) ? f->options().GetExtension(zx::hint) : zx::HINT_NONE;
        // Both hints are printed by name, since the bare enum numbers would say little in a
        // failure report.
        EXPECT_EQ(hint, row.hint) << row.name << ": got hint " << zx::LexHint_Name(hint) << ", want "
                                  << zx::LexHint_Name(row.hint);
    }
    // The message carries its component number as an option. It is the same 42 that the tests
    // below expect for APP_KESTRAD and for the three kestrad extensions, so a change has to be
    // made in all of these places.
    EXPECT_EQ(msg->options().GetExtension(zx::app), 42);
    // The section name matches the display text expected for component 42 in the application test.
    EXPECT_EQ(msg->options().GetExtension(zx::ini_section), "Kestrad");
}

// The two lists have the same shape, a single repeated string, and the field table does not look
// at hints. The hint is thus the difference between them that this test pins down.
TEST(SchemaA, PathHints)
{
    const auto* path = zx::PathList::descriptor()->FindFieldByName("path");
    EXPECT_EQ(path->options().GetExtension(zx::hint), zx::HINT_ABSPATH);
    const auto* item = zx::StringList::descriptor()->FindFieldByName("item");
    // This is stricter than the configuration test: the option must be absent, so even an explicit
    // HINT_NONE would fail.
    EXPECT_FALSE(item->options().HasExtension(zx::hint));
}

// One expected enum value. The type and the number find it; the name and the display text are
// compared.
struct enum_row_t {
    const char* type;
    const char* name;
    int number;
    const char* lex;  // nullptr: no display text
};

// As with the fields, order is free but each enum must be complete: zx.UrlCategory has 1 to 17 and
// 20, so 18 rows. The two MessageTag enums number their values independently, and a request and
// its response need not share a number: GET_OSTRAV_REQUEST is 5 while GET_OSTRAV_RESPONSE is 2. Do
// not derive one from the other.
const enum_row_t enum_rows[] = {
    {"zx.Protocol", "SMTP", 1, nullptr},
    {"zx.Protocol", "POP3", 2, nullptr},
    {"zx.Protocol", "IMAP", 3, nullptr},
    {"zx.Protocol", "HTTP", 4, nullptr},
    {"zx.Protocol", "FTP", 5, nullptr},
    {"zx.Password.Type", "NONE", 1, "None"},
    {"zx.Password.Type", "PLAIN", 2, "Plain"},
    {"zx.Password.Type", "HMAC", 3, "HMAC"},
    {"zx.SmtpPassword.Type", "NONE", 1, "None"},
    {"zx.SmtpPassword.Type", "PLAIN", 2, "Plain"},
    {"zx.UrlCategory", "LX_INFECTION_SOURCE", 1, "Known infection source"},
    {"zx.UrlCategory", "LX_NOT_RECOMMENDED", 2, "Not recommended site"},
    {"zx.UrlCategory", "LX_ADULT_CONTENT", 3, "Adult content"},
    {"zx.UrlCategory", "LX_VIOLENCE", 4, "Violence"},
    {"zx.UrlCategory", "LX_WEAPONS", 5, "Weapons"},
    {"zx.UrlCategory", "LX_GAMBLING", 6, "Gambling"},
    {"zx.UrlCategory", "LX_DRUGS", 7, "Drugs"},
    {"zx.UrlCategory", "LX_OBSCENE_LANGUAGE", 8, "Obscene language"},
    {"zx.UrlCategory", "LX_CHATS", 9, "Chats"},
    {"zx.UrlCategory", "LX_TERRORISM", 10, "Terrorism"},
    {"zx.UrlCategory", "LX_FREE_EMAIL", 11, "Free email service"},
    {"zx.UrlCategory", "LX_SOCIAL_NETWORKS", 12, "Social networks"},
    {"zx.UrlCategory", "LX_OWNERS_NOTICE", 13, "Copyright owner's notice"},
    {"zx.UrlCategory", "LX_ONLINE_GAMES", 14, "Online games"},
    {"zx.UrlCategory", "LX_ANONYMIZERS", 15, "Anonymizers"},
    {"zx.UrlCategory", "LX_CRYPTOCURRENCY_MINING_POOLS", 16, "Cryptocurrency mining pools"},
    {"zx.UrlCategory", "LX_JOBS", 17, "Jobs"},
    {"zx.UrlCategory", "LX_BLACK_LIST", 20, "Black list"},
    {"zx.KestradConfig.RequireTLS", "ALWAYS", 1, "Always"},
    {"zx.KestradConfig.RequireTLS", "IF_SUPPORTED", 2, "IfSupported"},
    {"zx.KestradConfig.RequireTLS", "NEVER", 3, "Never"},
    {"zx.KestradConfig.TimeoutAction", "ACCEPT", 1, "Accept"},
    {"zx.KestradConfig.TimeoutAction", "DISCARD", 2, "Discard"},
    {"zx.MailIncident.Action", "REPACKED", 1, nullptr},
    {"zx.MailIncident.Action", "REJECTED", 2, nullptr},
    {"zx.MailIncident.Action", "DISCARDED", 3, nullptr},
    {"zx.MailIncident.Action", "CURED", 4, nullptr},
    {"zx.MailIncident.Action", "QUARANTINED", 5, nullptr},
    {"zx.MailIncident.Action", "DELETED", 6, nullptr},
    {"zx.Connection.Divert", "INPUT", 1, nullptr},
    {"zx.Connection.Divert", "OUTPUT", 2, nullptr},
    {"zx.Connection.Divert", "FORWARD", 3, nullptr},
    {"zx.HttpBlock.Direction", "REQUEST", 1, nullptr},
    {"zx.HttpBlock.Direction", "RESPONSE", 2, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_CONFIG_REQUEST", 1, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "MY_INFO_NOTIFICATION", 2, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "MY_STAT_NOTIFICATION", 3, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "MY_INCIDENTS_NOTIFICATION", 4, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_OSTRAV_REQUEST", 5, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_SELVAD_REQUEST", 6, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_ANTISPAM_REQUEST", 8, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_CANTOD_KESTRAD_REQUEST", 9, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_LIRVEX_REQUEST", 10, nullptr},
    {"zx.Kestrad2QuoradMessage.MessageTag", "GET_MAIL_QUARANTINE_KESTRAD_REQUEST", 11, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_CONFIG_RESPONSE", 1, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_OSTRAV_RESPONSE", 2, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_SELVAD_RESPONSE", 3, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_ANTISPAM_RESPONSE", 5, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_CANTOD_KESTRAD_RESPONSE", 6, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_LIRVEX_RESPONSE", 7, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "GET_MAIL_QUARANTINE_KESTRAD_RESPONSE", 8, nullptr},
    {"zx.Quorad2KestradMessage.MessageTag", "APPINFO_NOTIFICATION", 20, nullptr},
};

// Every enum of the table lists all its values.
TEST(SchemaA, EnumValuesAndDisplayTexts)
{
    // Counts rows by enum name for the completeness check after the loop, in the same way as the
    // field test does for messages.
    std::map<std::string, int> rows_per_enum;
    for (const auto& row : enum_rows) {
        ++rows_per_enum[row.type];
        const auto* type = pool()->FindEnumTypeByName(row.type);
        ASSERT_NE(type, nullptr) << row.type;
        // The lookup gives one value per number. A second name for the same number would not be
        // seen here, but value_count() includes it, so the count below would fail.
        const auto* v = type->FindValueByNumber(row.number);
        ASSERT_NE(v, nullptr) << row.type << " " << row.number;
        EXPECT_EQ(v->name(), row.name) << row.type << " " << row.number;
        // Presence is read separately because the value alone cannot tell an absent option from
        // one set to its default.
        const bool has_lex = v->options().HasExtension(zx::lex);
        if (row.lex == nullptr) {
            // A null in the table is a claim of its own: a display text added to such a value
            // fails the test. The text is fetched only when the check fails, as gtest does not
            // evaluate the streamed part otherwise.
            EXPECT_FALSE(has_lex) << row.type << "." << row.name << ": got lex " << v->options().GetExtension(zx::lex)
                                  << ", want none";
        } else {
            // The comparison is exact, including case and spacing. IF_SUPPORTED, for example, must
            // read "IfSupported" in one word.
            EXPECT_EQ(v->options().GetExtension(zx::lex), row.lex) << row.type << "." << row.name;
        }
    }
    // Equal counts rule out values that the table does not know, such as a new UrlCategory 18.
    // Each name was found in the loop above, so the pointer is not null.
    for (const auto& [name, count] : rows_per_enum)
        EXPECT_EQ(pool()->FindEnumTypeByName(name)->value_count(), count) << name;
}

// 36 components numbered 1 to 500, each with a display text but one; the
// daemon's own row and the statistics daemon's row are fixed.
TEST(SchemaA, ApplicationRows)
{
    // This test checks the shape of the whole enum and a few fixed rows, without a table of all
    // the components. A new component therefore needs a change of the counts here, and of the
    // bounds if it lies outside them.
    const auto* e = zx::Application_descriptor();
    // A wrong count ends the test at once, because the totals below are stated for exactly 36
    // values.
    ASSERT_EQ(e->value_count(), 36);
    int without_lex = 0;
    // Both bounds start from a real value, so no artificial smallest or largest number is needed.
    int lowest = e->value(0)->number(), highest = lowest;
    // A set keeps each number once. If two of the 36 names shared a number, its size would be 35
    // and the check after the loop would fail.
    std::set<int> numbers;
    for (int i = 0; i < e->value_count(); ++i) {
        const auto* v = e->value(i);
        numbers.insert(v->number());
        lowest = std::min(lowest, v->number());
        highest = std::max(highest, v->number());
        // This only counts the values without a display text. It does not say which one lacks it,
        // so a failure has to be traced in the schema.
        if (!v->options().HasExtension(zx::lex))
            ++without_lex;
    }
    EXPECT_EQ(numbers.size(), 36u) << "aliases";
    // The bounds 1 and 500 are also the numbers probed as extension numbers in the next test. If a
    // component goes beyond 500, the extension ranges of the component records must grow with it.
    EXPECT_EQ(lowest, 1);
    EXPECT_EQ(highest, 500);
    EXPECT_EQ(without_lex, 1);
    // This checks the constant compiled into C++ code, while the next line reads the display text
    // through the descriptor for the same number.
    EXPECT_EQ(zx::APP_KESTRAD, 42);
    EXPECT_EQ(e->FindValueByNumber(42)->options().GetExtension(zx::lex), "Kestrad");
    EXPECT_EQ(zx::APP_CANTOD, 9);
}

// One expected extension. It is looked up by name, so here the number is a compared property and
// not the key as in the field table.
struct extension_row_t {
    const char* name;
    const char* extendee;
    int number;
    const char* type;
};

// A component's own record is attached to the common records as an extension whose number is the
// component's number. The rows check that link, and the rest of the test checks that the common
// records leave room for it.
TEST(SchemaA, ComponentExtensions)
{
    // The number 42 can be used three times because each row extends a different message; within
    // one message it has to be unique. The root row uses the generated constant, so it states the
    // rule itself: the extension number equals the component number.
    const extension_row_t rows[] = {
        {"zx.kestrad_config", "zx.AppConfig", 42, "zx.KestradConfig"},
        {"zx.kestrad_info", "zx.AppInfo", 42, "zx.KestradAppInfo"},
        {"zx.kestrad_stat", "zx.AppStat", 42, "zx.KestradAppStat"},
        {"zx.root_info", "zx.AppInfo", zx::APP_ROOT, "zx.RootAppInfo"},
    };
    for (const auto& row : rows) {
        // The lookup needs the full name. These names have only the package in front, so the
        // extensions are declared at file level and not inside a message.
        const auto* ext = pool()->FindExtensionByName(row.name);
        ASSERT_NE(ext, nullptr) << row.name;
        // For an extension, containing_type() is the message being extended, not the scope in
        // which the extension is declared.
        EXPECT_EQ(ext->containing_type()->full_name(), row.extendee) << row.name;
        EXPECT_EQ(ext->number(), row.number) << row.name;
        // An extension is described by a FieldDescriptor like any other field, so the helpers for
        // the tables work on it unchanged.
        EXPECT_EQ(type_of(ext), row.type) << row.name;
        // Optional means at most one record of a component in each common record, and that it may
        // be missing.
        EXPECT_EQ(label_of(ext), "optional") << row.name;
    }
    // Every component number can extend the component records.
    for (const auto* d : {zx::AppInfo::descriptor(), zx::AppStat::descriptor(), zx::AppConfig::descriptor()}) {
        // IsExtensionNumber asks whether a number lies in a declared extension range, not whether
        // an extension with it exists. Only the two ends are probed here, not the numbers between
        // them.
        EXPECT_TRUE(d->IsExtensionNumber(1)) << d->full_name();
        EXPECT_TRUE(d->IsExtensionNumber(500)) << d->full_name();
        // Number 1000 is the ordinary required field "app" in all three messages, as the field
        // table shows, so the extension range has to stop before it.
        EXPECT_FALSE(d->IsExtensionNumber(1000)) << d->full_name();
    }
    // The descriptor is reached through the field, so the element type of the list does not have
    // to be named here.
    const auto* installed = zx::RootAppInfo::descriptor()->FindFieldByName("installed_app");
    ASSERT_NE(installed, nullptr);
    EXPECT_TRUE(installed->is_repeated());
    // Each list element must identify its component by the shared enum and not by a plain number
    // or a string.
    EXPECT_EQ(type_of(installed->message_type()->FindFieldByName("app")), "zx.Application");
}

// Closed enums: a tag outside the enum leaves the required field unset, so
// the control link refuses the frame as a whole.
TEST(SchemaA, TagOutsideEnumDoesNotParse)
{
    // Each row is a complete serialized message and the result its parse should give.
    struct row_t {
        const char* name;
        // A std::string with an explicit length is needed because the bytes may include zero.
        // Built from the bare literal, "\x08\x00" would end after the key byte and fail as a
        // truncated message, not because of its tag value.
        std::string bytes;
        bool parses;
    };
    // Byte 0x08 is the key of field 1 with wire type 0 (1 << 3 | 0), the tag, and the next byte is
    // its value; 0x14 is 20, APPINFO_NOTIFICATION. Byte 0x10 is the key of field 2, so the last
    // row sets config_revision to 5 and no tag. Value 4 is a valid tag in the opposite direction,
    // MY_INCIDENTS_NOTIFICATION, but not in this one.
    const row_t rows[] = {
        {"config response", std::string("\x08\x01", 2), true},
        {"appinfo notification", std::string("\x08\x14", 2), true},
        {"tag 4 is no response", std::string("\x08\x04", 2), false},
        {"tag 0", std::string("\x08\x00", 2), false},
        {"no tag", std::string("\x10\x05", 2), false},
    };
    for (const auto& row : rows) {
        zx::Quorad2KestradMessage msg;
        // All five inputs are well-formed on the wire. An unknown enum value is kept among the
        // unknown fields, so the false results come from the check for required fields at the end
        // of the parse. ParsePartialFromString would skip that check and accept them.
        EXPECT_EQ(msg.ParseFromString(row.bytes), row.parses) << row.name;
    }
}

}  // namespace
