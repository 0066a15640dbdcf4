// The repacker of the native check road: moves matched parts, or the whole
// message, into the store's archive, puts a notice in every configured
// language at the head of the message and attaches the archive. The work is
// split in two: prepare() reads the message and renders the notice on the
// event loop (the template cache and its root are process-wide), the job's
// run() builds the archive and changes the message on a worker thread.
#pragma once

#include "rules/repacker/store.hpp"
#include "rules/repacker/summary_params.hpp"

#include <boost/optional.hpp>

#include <memory>
#include <string>
#include <vector>

namespace ks::legacy::mime {
class message_t;
class entity_t;
struct image_t;
}  // namespace ks::legacy::mime
namespace ks::legacy::rules {
class match_set_t;
}

namespace ks::legacy::repacker {

// Right-hand side of the Content-IDs of the notice's inline images.
constexpr const char* image_content_id_domain = "notice.kestrad.invalid";

// What is left of one repack once the notice is rendered. It touches only
// what it owns: the store, the rendered texts, and the message, which the
// caller must leave alone (and keep alive) until run() returned.
class repack_job_t {
public:
    struct entry_t {
        std::shared_ptr<mime::entity_t> part;
        std::string name;
        boost::optional<std::string> replacement;
    };

    repack_job_t(mime::message_t& message, std::shared_ptr<store_t> store);
    ~repack_job_t();
    repack_job_t(const repack_job_t&) = delete;
    repack_job_t& operator=(const repack_job_t&) = delete;

    // Fills the archive, then changes the message; callable from any thread,
    // once. A failure (the archive library, memory) throws before the message
    // is touched.
    void run();

private:
    friend class filter_t;

    mime::message_t& message_;
    std::shared_ptr<store_t> store_;
    std::vector<entry_t> list_;  // empty: the whole message
    std::vector<std::string> masked_headers_;
    std::string plain_;
    std::string html_;
    std::vector<mime::image_t> images_;
};

class filter_t {
public:
    // Decides what moves and renders the notice; the message is only read.
    // Template failures throw here, so a failure leaves the message as it was.
    std::unique_ptr<repack_job_t> prepare(mime::message_t& message, std::shared_ptr<store_t> store,
                                          std::vector<language_dependent_params_t> languages,
                                          const rules::match_set_t& headers, const rules::match_set_t& parts);

    // prepare() and run() in one go, on the calling thread.
    void pass(mime::message_t& message, const std::shared_ptr<store_t>& store,
              std::vector<language_dependent_params_t> languages, const rules::match_set_t& headers,
              const rules::match_set_t& parts);
};

}  // namespace ks::legacy::repacker
