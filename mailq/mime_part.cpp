/*
 * Reads and appends the sandbox samples and analyses of one MIME part in the records of its queue
 * entry. Nothing is cached here: each lookup scans the entry's records again for the part's path,
 * and each write opens its own update of the entry. The overloads on sandbox types convert to
 * strings and JSON and pass on to the string versions.
 */
#include "mailq/mime_part.hpp"

#include "mailq/entry.hpp"

#include <nlohmann/json.hpp>

#include <vector>

namespace ks::mailq {

mime_part_t::mime_part_t(entry_t& entry, std::string path) : entry_(&entry), path_(std::move(path)) {}

boost::optional<std::list<zx::tavrix::sample_id_t>> mime_part_t::get_samples()
{
    // Each analysis is a record of its own; a record of samples is one of
    // put_samples or replace_samples, and the last one is the latest upload.
    const mq::MimePart* first = nullptr;
    const mq::MimePart* samples = nullptr;
    for (const auto& part : entry_->record().mime_part()) {
        if (part.path() != path_)
            continue;
        if (first == nullptr)
            first = &part;
        bool analysed = false;
        for (const auto& sample : part.tavrix_sample())
            analysed = analysed || sample.analysis_size() != 0;
        // With records holding a and b, then a with an analysis, then c, this moves from the first
        // to the third, so the result is c.
        if (!analysed)
            samples = &part;
    }
    const mq::MimePart* chosen = samples != nullptr ? samples : first;
    if (chosen == nullptr)
        return boost::none;
    std::list<zx::tavrix::sample_id_t> ids;
    for (const auto& sample : chosen->tavrix_sample())
        ids.push_back({sample.id()});
    return ids;
}

boost::optional<std::string> mime_part_t::get_analysis(const std::string& sample_id, const nlohmann::json& params) const
{
    for (const auto& part : entry_->record().mime_part()) {
        if (part.path() != path_)
            continue;
        for (const auto& sample : part.tavrix_sample()) {
            if (sample.id() != sample_id)
                continue;
            // Texts are parsed only up to the first match, so a malformed one throws only if it is
            // reached.
            for (const auto& analysis : sample.analysis())
                if (nlohmann::json::parse(analysis.params()) == params)
                    return analysis.id();
        }
    }
    return boost::none;
}

void mime_part_t::put_samples(const std::list<std::string>& sample_ids)
{
    // Any record of the path stops the write, even one with an analysis or no samples; differing
    // ids are dropped, not merged.
    if (get_samples())
        return;
    auto update = entry_->update();
    update.add_samples(path_, std::vector<std::string>(sample_ids.begin(), sample_ids.end()));
}

void mime_part_t::put_analysis(const std::string& sample_id, const nlohmann::json& params,
                               const std::string& analysis_id)
{
    if (get_analysis(sample_id, params))
        return;
    auto update = entry_->update();
    update.add_analysis(path_, sample_id, params.dump(), analysis_id);
}

boost::optional<zx::tavrix::analysis_id_t> mime_part_t::find_analysis(const zx::tavrix::sample_id_t& sample,
                                                                      const zx::tavrix::analysis_params_t& params)
{
    // The conversion must stay the same as in put_analysis, or recorded analyses would no longer
    // compare equal.
    if (auto id = get_analysis(sample.value, nlohmann::json(params)))
        return zx::tavrix::analysis_id_t{*id};
    return boost::none;
}

void mime_part_t::put_samples(const std::list<zx::tavrix::sample_id_t>& samples)
{
    std::list<std::string> ids;
    for (const auto& s : samples)
        ids.push_back(s.value);
    // The list of strings selects the other overload, so this does not call itself.
    put_samples(ids);
}

void mime_part_t::replace_samples(const std::list<zx::tavrix::sample_id_t>& samples)
{
    std::vector<std::string> ids;
    for (const auto& s : samples)
        ids.push_back(s.value);
    // There is no get_samples check here, since an existing record must not block the newer
    // upload.
    auto update = entry_->update();
    update.add_samples(path_, ids);
}

void mime_part_t::put_analysis(const zx::tavrix::sample_id_t& sample, const zx::tavrix::analysis_params_t& params,
                               const zx::tavrix::analysis_id_t& analysis)
{
    put_analysis(sample.value, nlohmann::json(params), analysis.value);
}

}  // namespace ks::mailq
