// A store that takes every request and answers none: enough for a runtime
// whose scripts never wait on the store.
#pragma once

#include "store/store.hpp"

namespace ks::test {

class null_store_t : public ks::store::store_t {
public:
    void exists(std::string, std::string, std::function<void(ks::util::result_t<bool>)>) override {}
    void get(std::string, std::string, std::function<void(ks::util::result_t<boost::optional<record_t>>)>) override {}
    void put(std::string, std::string, std::string) override {}
    void remove(std::string, std::string) override {}
    void count(std::string, std::function<void(ks::util::result_t<unsigned long long>)>) override {}
    void drop(std::string, unsigned long long) override {}
};

}  // namespace ks::test
