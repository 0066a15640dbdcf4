// Successful answers of the sandbox-analysis service into typed results.
#pragma once

#include "sandbox/tavrix/model.hpp"

#include <list>
#include <string>

namespace zx::tavrix {

// The body as one JSON text, whatever its Content-Type; an empty body,
// trailing text or bad syntax throws the library's parse error.
nlohmann::json parse_body(const std::string& body);

// Every element of value converted to T, in order.
template <typename T>
std::list<T> read_list(const nlohmann::json& value)
{
    std::list<T> out;
    for (const auto& item : value)
        out.push_back(item.template get<T>());
    return out;
}

// The upload's answer: {"items": [...]}, {"samples": [...]} or one sample.
std::list<sample_t> read_samples(const nlohmann::json& value);

}  // namespace zx::tavrix
