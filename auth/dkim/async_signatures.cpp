// Signature hashing off the event loop: a large body takes milliseconds per
// megabyte to canonicalise and hash, so it runs on the async worker's thread.
#include "auth/dkim/body_digests.hpp"
#include "auth/dkim/signature.hpp"
#include "foundation/async_worker.hpp"

namespace ks::dkim {

// The job captures data as a bare pointer and does not copy the bytes. keep is not read anywhere;
// its copy in the job shares ownership of whatever backs data, so the caller may let go of its own
// reference once this returns.
void find_signatures_async(util::async_worker_t& worker, std::shared_ptr<const void> keep, const char* data,
                           std::size_t size, signatures_done_t done)
{
    worker.post([keep, data, size] { return find_signatures(data, size); },
                [done = std::move(done)](util::result_t<std::vector<signature_t>> result) {
                    // done gets either a null error with the list, or the error with an empty
                    // list.
                    if (result.has_value())
                        done(nullptr, std::move(result.value()));
                    else
                        done(result.error(), {});
                });
}

void hash_async(util::async_worker_t& worker, std::shared_ptr<const void> keep,
                std::shared_ptr<const header_index_t> index, signature_t signature, hashed_t done,
                std::shared_ptr<body_digests_t> bodies)
{
    worker.post(
        [keep, index = std::move(index), bodies = std::move(bodies), signature = std::move(signature)]() mutable {
            // hash changes the signature in place, which is why the job is mutable. The signature
            // is moved in and moved out again as the result, so its state travels with the job and
            // is not shared with the caller. bodies goes in as a plain pointer that the captured
            // shared_ptr keeps valid.
            signature.hash(*index, bodies.get());
            return std::move(signature);
        },
        [done = std::move(done)](util::result_t<signature_t> result) {
            if (result.has_value())
                done(nullptr, std::move(result.value()));
            else
                done(result.error(), std::nullopt);
        });
}

}  // namespace ks::dkim
