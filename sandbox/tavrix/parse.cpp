/*
 * Parses answer bodies and reads the upload's samples from whichever shape arrived.
 */
#include "sandbox/tavrix/parse.hpp"

namespace zx::tavrix {

nlohmann::json parse_body(const std::string& body)
{
    return nlohmann::json::parse(body);
}

std::list<sample_t> read_samples(const nlohmann::json& value)
{
    if (value.is_object()) {
        if (auto it = value.find("items"); it != value.end())
            return read_list<sample_t>(*it);
        if (auto it = value.find("samples"); it != value.end())
            return read_list<sample_t>(*it);
    }
    // A bare array also lands here, as one sample, not a list.
    return {value.get<sample_t>()};
}

}  // namespace zx::tavrix
