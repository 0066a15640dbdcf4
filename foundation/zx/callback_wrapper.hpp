// The suite library's completion guard, the twin of ks::util::callback_wrapper_t
// with the same behaviour: a handler wrapped by the object does nothing once
// the object is gone.
#pragma once

#include "foundation/callback_wrapper.hpp"

namespace zx::util {

class callback_wrapper_t : public ks::util::detail::basic_callback_wrapper_t<callback_wrapper_t> {};

}  // namespace zx::util
