// Reloads the rule engine's template root and the translation tables each
// time the engine's configuration has been applied.
#pragma once

#include "rules/templates/translations.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>

namespace zx {
class KestradConfig;
}

namespace ks::legacy::templates {

class observer_t {
public:
    // The engine's current configuration, read at every reload.
    using config_source_t = std::function<const zx::KestradConfig&()>;

    // Connects reload() to `applied`; an exception of reload() leaves the
    // signal towards the code that applied the configuration. `tables` (the
    // strings service's) must outlive the observer.
    observer_t(config_source_t config, boost::signals2::signal<void()>& applied, tables_t* tables);
    observer_t(const observer_t&) = delete;
    observer_t& operator=(const observer_t&) = delete;

    // Root := templates_dir / "server", edited templates marked for reading
    // again, then reload_strings().
    void reload();
    // Replaces the tables with those of the configured languages' files, only
    // when every file was read; on failure the old tables stay untouched.
    void reload_strings();

private:
    config_source_t config_;
    tables_t* tables_;
    boost::signals2::scoped_connection connection_;
};

}  // namespace ks::legacy::templates
