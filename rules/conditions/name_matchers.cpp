// The two fixed name matchers: automatons built by the compiler from the
// keyword tables below.
#include "rules/conditions/name_matchers.hpp"

#include "rules/conditions/keyword_automaton.hpp"

#include "list.pb.h"

namespace ks::legacy::rules::conditions {
namespace {

// Online games, anonymizers, mining pools and jobs have no name here.
constexpr keyword_form_t category_forms[] = {
    {"INFECTION_SOURCE", 1},
    {"INFECTIONSOURCE", 1},
    {"NOT_RECOMMENDED", 2},
    {"NOTRECOMMENDED", 2},
    {"ADULT_CONTENT", 3},
    {"ADULTCONTENT", 3},
    {"VIOLENCE", 4},
    {"WEAPONS", 5},
    {"GAMBLING", 6},
    {"DRUGS", 7},
    {"OBSCENE_LANGUAGE", 8},
    {"OBSCENELANGUAGE", 8},
    {"CHATS", 9},
    {"TERRORISM", 10},
    {"FREE_EMAIL", 11},
    {"FREEEMAIL", 11},
    {"SOCIAL_NETWORKS", 12},
    {"SOCIALNETWORKS", 12},
    {"OWNERS_NOTICE", 13},
    {"OWNERSNOTICE", 13},
    {"BLACK_LIST", 20},
};

// Both spellings of a two-word name carry the same number, which find_threat_categories casts to
// zx::VirusType unchecked, so a new row needs a number of that enum. KNOWN_VIRUS is also the tail
// of UNKNOWN_VIRUS: both names end at the same letter.
constexpr keyword_form_t threat_forms[] = {
    {"KNOWN_VIRUS", 1},
    {"KNOWNVIRUS", 1},
    {"VIRUS_MODIFICATION", 2},
    {"VIRUSMODIFICATION", 2},
    {"UNKNOWN_VIRUS", 3},
    {"UNKNOWNVIRUS", 3},
    {"ADWARE", 4},
    {"DIALER", 5},
    {"JOKE", 6},
    {"RISKWARE", 7},
    {"HACKTOOL", 8},
};

constexpr fixed_keyword_automaton_t<256> category_automaton(category_forms);
constexpr fixed_keyword_automaton_t<128> threat_automaton(threat_forms);

}  // namespace

// Repeats are kept and items already in the list stay: "Gambling, gambling" appends category 6
// twice and returns 2.
int find_url_categories(const std::string& text, zx::UrlCategoryList* list)
{
    int count = 0;
    category_automaton.scan(text, [&](int value) {
        list->add_item(static_cast<zx::UrlCategory>(value));
        ++count;
    });
    return count;
}

int find_threat_categories(const std::string& text, zx::VirusTypeList* list)
{
    // Counted apart from the list, whose size would include items that were there before the call.
    int count = 0;
    threat_automaton.scan(text, [&](int value) {
        list->add_item(static_cast<zx::VirusType>(value));
        ++count;
    });
    return count;
}

}  // namespace ks::legacy::rules::conditions
