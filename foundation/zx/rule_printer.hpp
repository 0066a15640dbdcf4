// Rule-language text of rule sets, conditions and actions, as the native
// check server and the rule engine write them into their log lines. The text
// reads back through the rule parser, except the category BlackList, which
// the language cannot name.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace zx {
class RuleSet;
class Rule;
class RuleCondition;
class RuleAction;

class ProtocolList;
class UrlCategoryList;
class VirusTypeList;
class StringList;
class PathList;
class IPList;
class StringPairList;
class DNSxLList;

// List operands: "(", the items joined by ", ", ")".
std::ostream& operator<<(std::ostream& out, const ProtocolList& list);
std::ostream& operator<<(std::ostream& out, const UrlCategoryList& list);
std::ostream& operator<<(std::ostream& out, const VirusTypeList& list);
std::ostream& operator<<(std::ostream& out, const StringList& list);
std::ostream& operator<<(std::ostream& out, const PathList& list);
std::ostream& operator<<(std::ostream& out, const IPList& list);
std::ostream& operator<<(std::ostream& out, const StringPairList& list);
std::ostream& operator<<(std::ostream& out, const DNSxLList& list);
}  // namespace zx

// One element per rule, in rule order; a rule set without rules gives one
// empty string.
std::vector<std::string> print_rule_set(const zx::RuleSet& rules);
// All rules on one line, separated by "; " as the parser reads them.
void print_rule_set(std::ostream& out, const zx::RuleSet& rules);

// Exactly one element each: the text, empty when nothing is printed.
std::vector<std::string> cf_rule_condition_text(const zx::RuleCondition& condition);
std::vector<std::string> cf_rule_action_text(const zx::RuleAction& action);

// The stream printers behind them.
void cf_print_rule(std::ostream& out, const zx::Rule& rule);
void cf_print_rule_condition(std::ostream& out, const zx::RuleCondition& condition);
void cf_print_rule_action(std::ostream& out, const zx::RuleAction& action);
