// The service interface (foundation/service.hpp) and the exception a service
// throws when its change needs a new process, as the daemon's services use them.
#pragma once

#include "daemon/util/restart_required.hpp"
#include "foundation/service.hpp"
