/*
 * Keeps one template cache, its root directory and the list of images below that root as
 * process-wide state. set_root_directory() creates the cache on first use, and cache() refuses to
 * hand it out before then. A request's own directory first passes through request_root(), which
 * checks it element by element against the templates directory; scoped_root_t can then install a
 * root and restore the previous one. Such scopes must end in the reverse order of their creation,
 * since each puts back the root it found.
 */
#include "rules/templates/templates.hpp"

#include "error.pb.h"
#include "foundation/zx/error.hpp"
#include "foundation/zx/log.hpp"

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include <ctemplate/template_cache.h>

#include <memory>

namespace ks::legacy::templates {

namespace {

// Process-wide: one cache, one root and one image list for every user.
std::unique_ptr<ctemplate::TemplateCache> the_cache;
boost::filesystem::path the_root;
std::vector<std::string> the_images;

void load_images()
{
    namespace fs = boost::filesystem;
    // Cleared before anything can return, so a root without an images directory ends with an empty
    // list and not the previous root's files.
    the_images.clear();
    try {
        const fs::path dir = the_root / "images";
        if (fs::status(dir).type() != fs::directory_file)
            return;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.status().type() == fs::regular_file)
                the_images.push_back(entry.path().string());
        }
    } catch (const fs::filesystem_error& e) {
        // An error halfway through the listing drops the names already collected: the list is
        // either whole or empty, and the root change itself still stands.
        the_images.clear();
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, cf_exception_text(e));
    }
}

// The elements of a path that name something: "." and the empty element of
// a trailing "/" are left out.
std::vector<std::string> elements(const boost::filesystem::path& path)
{
    std::vector<std::string> out;
    for (const auto& element : path) {
        const std::string text = element.string();
        if (text != "." && !text.empty())
            out.push_back(text);
    }
    return out;
}

[[noreturn]] void refuse_root(const boost::filesystem::path& templates_dir, const std::string& requested)
{
    throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_ARGUMENT),
                                      "templates directory " + requested + " is not inside " + templates_dir.string());
}

}  // namespace

ctemplate::TemplateCache* cache()
{
    if (!the_cache)
        throw boost::system::system_error(cf_make_error_code(zx::EC_INVALID_STATE), "templates cache");
    return the_cache.get();
}

void set_root_directory(const boost::filesystem::path& root)
{
    // the_root starts out empty, so an empty root given first also returns here and creates no
    // cache.
    if (root == the_root)
        return;
    if (!the_cache)
        the_cache = std::make_unique<ctemplate::TemplateCache>();
    if (!the_cache->SetTemplateRootDirectory(root.string()))
        throw boost::system::system_error(cf_make_error_code(zx::EC_BAD_CONFIG), "templates cache");
    // Recorded only after the cache accepted the directory. Set any earlier, a refused root would
    // look current, and the next attempt with it would return at the comparison above.
    the_root = root;
    load_images();
}

const boost::filesystem::path& root_directory()
{
    return the_root;
}

const std::vector<std::string>& images()
{
    return the_images;
}

void reload_changed_templates()
{
    if (the_cache)
        the_cache->ReloadAllIfChanged(ctemplate::TemplateCache::LAZY_RELOAD);
}

boost::filesystem::path request_root(const boost::filesystem::path& templates_dir, const std::string& requested)
{
    if (requested.find('\0') != std::string::npos)
        refuse_root(templates_dir, requested);
    const boost::filesystem::path path(requested);
    const auto requested_elements = elements(path);
    // Refused wherever it stands, even where the path would come back inside: "a/../b" fails just
    // as "../b" does.
    for (const auto& element : requested_elements) {
        if (element == "..")
            refuse_root(templates_dir, requested);
    }
    if (!path.is_absolute())
        return templates_dir / path;

    // An absolute path must run through templates_dir itself.
    if (!templates_dir.is_absolute())
        refuse_root(templates_dir, requested);
    const auto base = elements(templates_dir);
    for (const auto& element : base) {
        if (element == "..")
            refuse_root(templates_dir, requested);
    }
    if (requested_elements.size() < base.size())
        refuse_root(templates_dir, requested);
    // Whole elements are compared, not characters. With the base /srv/t, the request /srv/t/a
    // matches on "/", "srv" and "t" and is returned, while /srv/tx fails at the third element
    // although its text begins the same way.
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (requested_elements[i] != base[i])
            refuse_root(templates_dir, requested);
    }
    return path;
}

scoped_root_t::scoped_root_t(const boost::filesystem::path& root) : previous_(the_root)
{
    // If this throws, the object was never constructed and its destructor does not run; none is
    // needed, as the root has not changed.
    set_root_directory(root);
}

scoped_root_t::~scoped_root_t()
{
    // There was no root before this one, so nothing can be restored and the new root stays in
    // force.
    if (previous_.empty())
        return;
    try {
        set_root_directory(previous_);
    } catch (const std::exception& e) {
        // The previous root was accepted before; a refusal now leaves the
        // request's root in place until the next configuration reload.
        if (zx::util::get_log_level() <= zx::util::log_level_t::error)
            zx::util::log(zx::util::log_level_t::error, cf_exception_text(e));
    }
}

}  // namespace ks::legacy::templates
