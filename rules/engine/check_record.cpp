/*
 * Ties a processing to its record: destroying the record cancels it.
 */
#include "rules/engine/check_record.hpp"

#include "rules/engine/processing.hpp"

namespace ks::legacy::rules {

processing_task_data_t::~processing_task_data_t()
{
    // Moving the pointer out first leaves the field empty while cancel runs.
    if (auto running = std::move(processing))
        running->cancel();
}

}  // namespace ks::legacy::rules
