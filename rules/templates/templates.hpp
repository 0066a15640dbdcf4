// The process-wide template cache shared by every renderer of notices and
// reports (rule engine, script repacker, BCC report mail): its root
// directory, the image templates found under that root, and the template
// root that a request may name, kept inside the templates directory.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace ctemplate {
class TemplateCache;
}

namespace ks::legacy::templates {

// The cache; boost::system::system_error (EC_INVALID_STATE, "templates
// cache") until the first set_root_directory.
ctemplate::TemplateCache* cache();

// Makes `root` the root of every later expansion, whoever makes it, and
// rebuilds the image list. The same root again changes nothing. Throws
// boost::system::system_error (EC_BAD_CONFIG, "templates cache") when the
// cache refuses the directory; root and images then stay as they were.
void set_root_directory(const boost::filesystem::path& root);

// The current root; empty before the first set_root_directory.
const boost::filesystem::path& root_directory();

// Full paths of the regular files directly in root / "images", in listing
// order.
const std::vector<std::string>& images();

// Marks every cached template to be read again at its next use if its file
// changed, so that a configuration reload picks up edited templates. Does
// nothing while there is no cache.
void reload_changed_templates();

// The template root that a request names (a rule set's templates variable or
// action): a relative path below `templates_dir`, or an absolute path inside
// it. Anything that would leave `templates_dir` (a ".." element, an absolute
// path elsewhere, a NUL byte) throws boost::system::system_error
// (EC_INVALID_ARGUMENT) naming the refused path.
boost::filesystem::path request_root(const boost::filesystem::path& templates_dir, const std::string& requested);

// Sets a root for one task and puts the previous root back when it
// ends, so that a request's own template root serves that request only.
class scoped_root_t {
public:
    explicit scoped_root_t(const boost::filesystem::path& root);
    ~scoped_root_t();
    scoped_root_t(const scoped_root_t&) = delete;
    scoped_root_t& operator=(const scoped_root_t&) = delete;

private:
    boost::filesystem::path previous_;
};

}  // namespace ks::legacy::templates
