// The context's `gen` table: ready-made header fields from what a hook has
// already learnt. authentication_results_header_field writes the SPF and
// DKIM results the hook has read; every value from mail or from a peer goes
// out as a token or a quoted string, so none can add a result of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct lua_State;

namespace ks::lua::kestrad {

struct spf_entry_t {
    std::string status;
    std::string identity;
};

struct dkim_entry_t {
    std::string type;
    std::string sdid;
    std::string data;
    std::string auid;
    std::string selector;
};

struct authentication_record_t {
    std::optional<spf_entry_t> spf_helo;
    std::optional<spf_entry_t> spf_mailfrom;
    std::optional<std::vector<dkim_entry_t>> dkim;  // empty: the message has no signature
};

// The field body, folded with CR LF and tabs between results.
std::string make_authentication_results_value(const std::string& authserv_id,
                                              const authentication_record_t& record);

// The common length of the header.b prefixes: long enough to tell the
// signatures apart, at least 8 and below 64.
std::size_t signature_prefix_length(const std::vector<dkim_entry_t>& entries);

// Registers the chunk that gathers the results.
void open_authentication_results(lua_State* state);

// Pushes a new `gen` table over the context table at index.
void push_gen_table(lua_State* state, int index);

}  // namespace ks::lua::kestrad
