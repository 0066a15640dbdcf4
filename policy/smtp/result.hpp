// The table smtp_hook returns, read into a verdict: accept (with recipient
// changes and modifications), discard or tempfail. Every reading error is a
// std::runtime_error whose text names the key and the array position.
#pragma once

#include <string>
#include <variant>
#include <vector>
#include <optional>

#include "lua/modifications.hpp"

struct lua_State;

namespace ks::lua::smtp {

struct accept_t {
    std::vector<std::string> added_recipients;
    std::vector<std::string> deleted_recipients;
    std::optional<ks::lua::kestrad::modifier::modifications_t> modifications;
};

struct discard_t {};
struct tempfail_t {};

// Alternatives in this order: 0 accept, 1 discard, 2 tempfail.
using verdict_t = std::variant<accept_t, discard_t, tempfail_t>;

// Reads the value on top of the stack, which stays there.
verdict_t parse_result(lua_State* state);

// Reads the modifications table on top of the stack (shared with the milter result).
ks::lua::kestrad::modifier::modifications_t parse_modifications(lua_State* state);

// The keys parse_result and parse_incident read from the hook's result
// (the API reference's test reads it): the parser and this list change together.
std::vector<std::string> result_keys();

// The keys parse_modifications reads; the parser and this list change together.
std::vector<std::string> modifications_keys();

}  // namespace ks::lua::smtp
