// What every request to the sandbox-analysis service is built from, and the
// reader a sample is streamed from.
#pragma once

#include <cstddef>
#include <string>

namespace zx::tavrix {

struct request_params_t {
    std::string host;           // as configured; empty: the client is not configured
    std::string authorization;  // "api-key " and the key, or empty for no field
    std::string user_agent;
};

template <typename Char>
class basic_reader_t {
public:
    // At most size bytes into buffer; 0 at the end. Failures throw.
    virtual std::size_t read(Char* buffer, std::size_t size) = 0;
    virtual ~basic_reader_t() = default;
};

}  // namespace zx::tavrix
