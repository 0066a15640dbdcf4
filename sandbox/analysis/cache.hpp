// What a message part remembers of its sandbox analysis, so that a message
// processed again reuses its uploaded samples and started analyses. The mail
// queue's parts implement it.
#pragma once

#include "sandbox/tavrix/model.hpp"

#include <boost/optional.hpp>

#include <list>

namespace ks::tavrix {

class cache_t {
public:
    virtual ~cache_t() = default;
    virtual boost::optional<std::list<zx::tavrix::sample_id_t>> get_samples() = 0;
    // The analysis kept for the sample with parameters equal as JSON values.
    virtual boost::optional<zx::tavrix::analysis_id_t> find_analysis(const zx::tavrix::sample_id_t& sample,
                                                                     const zx::tavrix::analysis_params_t& params) = 0;
    // Both keep what is stored already.
    virtual void put_samples(const std::list<zx::tavrix::sample_id_t>& samples) = 0;
    virtual void put_analysis(const zx::tavrix::sample_id_t& sample, const zx::tavrix::analysis_params_t& params,
                              const zx::tavrix::analysis_id_t& analysis) = 0;
    // The samples of an upload made because the service no longer knew the
    // kept ones: get_samples gives these from then on.
    virtual void replace_samples(const std::list<zx::tavrix::sample_id_t>& samples) = 0;
};

// One analysed sample as the users get it.
struct result_t {
    std::string name;
    zx::tavrix::analysis_t analysis;
};

}  // namespace ks::tavrix
