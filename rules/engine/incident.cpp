/*
 * Builds an incident by copying facts out of a finished check record, which stays unchanged. The
 * connection comes from the rule set's variables, the envelope from the record's optional fields,
 * and the reason from the evidence of the applied rules. One reason is chosen even when several
 * kinds of evidence exist.
 */
#include "rules/engine/incident.hpp"

#include "application.pb.h"

#include <unistd.h>

#include <vector>

namespace ks::legacy {

namespace {

void add_connection_facts(const zx::RuleSet& rule_set, zx::NetIncident& incident)
{
    // The connection message comes into being with the first variable that matches a case, so a
    // rule set without such variables leaves it unset. If a kind occurs twice, the later value
    // wins.
    for (const auto& variable : rule_set.variable()) {
        switch (variable.variable_case()) {
        case zx::RuleVariable::kProtocol:
            incident.mutable_connection()->set_protocol(variable.protocol());
            break;
        case zx::RuleVariable::kSniHost:
            incident.mutable_connection()->set_sni_host(variable.sni_host());
            break;
        case zx::RuleVariable::kSrcAddress:
            *incident.mutable_connection()->mutable_src_endpoint() = variable.src_address();
            break;
        case zx::RuleVariable::kDstAddress:
            *incident.mutable_connection()->mutable_dst_endpoint() = variable.dst_address();
            break;
        case zx::RuleVariable::kDivert:
            // Every value other than D_INPUT is recorded as OUTPUT.
            incident.mutable_connection()->set_divert(variable.divert() == zx::D_INPUT ? zx::Connection::INPUT
                                                                                       : zx::Connection::OUTPUT);
            break;
        case zx::RuleVariable::kExePath:
            incident.mutable_connection()->set_exe_path(variable.exe_path());
            break;
        case zx::RuleVariable::kUserName:
            incident.mutable_connection()->set_user(variable.user_name());
            break;
        default:
            break;
        }
    }
}

void set_reason(const rules::message_matches_t& matches, zx::MailIncident& mail)
{
    // Uniting consumes its argument, so copies are made to keep the record's matches intact. A
    // part and a header text part with the same key are merged into one record.
    rules::match_set_t all;
    rules::match_set_t parts = matches.parts;
    rules::match_set_t headers = matches.headers;
    all.unite(parts);
    all.unite(headers);

    // These pointers lead into the united set, which must not change until the reports have been
    // copied below.
    std::vector<const zx::ScanReport*> reports;
    rules::url_category_set_t categories;
    bool spam = false;
    all.for_each([&](const rules::match_t& match) {
        if (match.threat)
            reports.push_back(&match.threat->report);
        if (match.url_category)
            categories |= *match.url_category;
        if (match.spam_score)
            spam = true;
    });

    // The first kind present wins, in the order threat, URL category, spam, other. A message with
    // a spam score and a URL category is thus reported with its categories alone.
    if (!reports.empty()) {
        auto* viruses = mail.mutable_viruses();
        for (const auto* report : reports)
            *viruses->add_scan_report() = *report;
    } else if (categories.any()) {
        auto* list = mail.mutable_url_categories();
        // The bit position is the numeric value of the category, so the cast turns it back into
        // the enum.
        for (std::size_t c = 0; c < categories.size(); ++c)
            if (categories.test(c))
                list->add_url_category(static_cast<zx::UrlCategory>(c));
    } else if (spam) {
        // The call alone selects the spam reason, although the message inside stays empty.
        mail.mutable_spam();
    } else {
        mail.mutable_other();
    }
}

}  // namespace

zx::NetIncident make_net_incident(const rules::processing_task_data_t& record, zx::MailIncident_Action action)
{
    zx::NetIncident incident;
    if (record.rule_set)
        add_connection_facts(*record.rule_set, incident);
    incident.set_origin(zx::APP_KESTRAD);
    incident.set_origin_pid(static_cast<std::int32_t>(::getpid()));

    auto* mail = incident.mutable_mail_incident();
    if (record.socket)
        *mail->mutable_socket() = *record.socket;
    if (record.envelope_from)
        mail->set_mail_from(*record.envelope_from);
    if (record.envelope_rcpt)
        for (const auto& rcpt : *record.envelope_rcpt)
            mail->add_rcpt_to(rcpt);
    mail->set_action(action);
    if (!record.message_id.empty())
        mail->set_message_id(record.message_id);
    // The reason rests on the matches of applied rules; what the repack actions chose is not
    // consulted.
    set_reason(record.matches, *mail);
    return incident;
}

}  // namespace ks::legacy
