#include "rules/templates/observer.hpp"

#include "kestrad_config.pb.h"
#include "rules/templates/templates.hpp"

namespace ks::legacy::templates {

observer_t::observer_t(config_source_t config, boost::signals2::signal<void()>& applied, tables_t* tables)
    : config_(std::move(config)), tables_(tables)
{
    connection_ = applied.connect([this] { reload(); });
}

void observer_t::reload()
{
    const boost::filesystem::path templates_dir(config_().templates_dir());
    set_root_directory(templates_dir / "server");
    // A root that did not change is not read again by set_root_directory;
    // this is what makes a reload pick up templates edited in place.
    reload_changed_templates();
    reload_strings();
}

void observer_t::reload_strings()
{
    const auto& config = config_();
    const std::vector<std::string> languages(config.report_languages().item().begin(),
                                             config.report_languages().item().end());
    tables_t fresh = load_translations(config.templates_dir(), languages);
    tables_->swap(fresh);
}

}  // namespace ks::legacy::templates
