// The sandbox-analysis memory of one MIME part of a queued message, kept inside the queue entry's
// part records so that a later check of the same message finds the samples and analyses again.
// Analysis parameters are compared as JSON values, whatever the order or spacing of stored text.
#pragma once

#include "sandbox/analysis/cache.hpp"

#include <nlohmann/json_fwd.hpp>

#include <boost/optional/optional.hpp>

#include <list>
#include <string>

namespace ks::mailq {

class entry_t;

// The queued part as the sandbox analysis's cache.
class mime_part_t : public ks::tavrix::cache_t {
public:
    // The entry must outlive the cache.
    mime_part_t(entry_t& entry, std::string path);

    // The sample ids of the part's last record of samples (one whose samples
    // carry no analysis), else of its first record; nothing when the part
    // has no record.
    boost::optional<std::list<zx::tavrix::sample_id_t>> get_samples() override;
    // The first analysis of the sample, in any record of the part, started with equal parameters.
    // Throws the JSON parser's error for a stored text that is not JSON.
    boost::optional<std::string> get_analysis(const std::string& sample_id, const nlohmann::json& params) const;
    // Each records through one update of the entry, unless already recorded.
    void put_samples(const std::list<std::string>& sample_ids);
    void put_analysis(const std::string& sample_id, const nlohmann::json& params, const std::string& analysis_id);

    boost::optional<zx::tavrix::analysis_id_t> find_analysis(const zx::tavrix::sample_id_t& sample,
                                                             const zx::tavrix::analysis_params_t& params) override;
    void put_samples(const std::list<zx::tavrix::sample_id_t>& samples) override;
    void put_analysis(const zx::tavrix::sample_id_t& sample, const zx::tavrix::analysis_params_t& params,
                      const zx::tavrix::analysis_id_t& analysis) override;
    // Records a new record of samples, read back in place of the earlier ones.
    void replace_samples(const std::list<zx::tavrix::sample_id_t>& samples) override;

private:
    entry_t* entry_;
    std::string path_;
};

}  // namespace ks::mailq
