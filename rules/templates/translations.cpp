/*
 * Builds the translation tables from one strings file per language and looks texts up in them.
 * load_translations() names each file and load_file() feeds it to the parser in chunks, whose
 * callback fills a table private to that file. Only a completely parsed file is merged into the
 * result, and any exception abandons the whole result, so a caller never receives part of it.
 * translate() falls back to the text it was given.
 */
#include "rules/templates/translations.hpp"

#include "foundation/zx/log.hpp"
#include "foundation/zx/scoped_fd.hpp"
#include "rules/utils/strings_parser.hpp"
#include "rules/utils/strings_parser_exception.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ks::legacy::templates {

namespace {

constexpr std::size_t read_chunk = 4096;

[[noreturn]] void throw_errno(int error, const std::string& text)
{
    throw boost::system::system_error(boost::system::error_code(error, boost::system::system_category()), text);
}

// Fills `table` from one file; false when the file does not exist.
bool load_file(const std::string& path, std::map<std::string, std::string>& table)
{
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw_errno(errno, "Cannot open file " + path + " for reading");
    }
    // Takes over the descriptor before any parsing starts, so that the exceptions thrown below do
    // not leak it.
    zx::util::scoped_fd_t guard(fd);

    // One parser serves the whole file, because a chunk may end anywhere, even inside an escape;
    // its state carries over to the next read.
    ks::legacy::utils::strings_parser_t parser;
    const ks::legacy::utils::strings_parser_t::callback_t insert = [&table](std::string&& key, std::string&& value) {
        if (!key.empty())
            table.emplace(std::move(key), std::move(value));  // a repeated key keeps its first value
    };
    char buffer[read_chunk];
    for (;;) {
        const ssize_t n = ::read(guard.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply tried again.
            if (errno == EINTR)
                continue;
            throw_errno(errno, "Cannot read file " + path);
        }
        if (n == 0)
            break;
        try {
            parser.parse(buffer, buffer + n, insert);
        } catch (const ks::legacy::utils::strings_parser_exception_t& e) {
            throw std::runtime_error("Cannot parse file " + path + ": " + e.what());
        }
    }
    // The parser cannot know that no more input follows. A file ending after "key" = "value" but
    // before its semicolon has raised no error so far and is caught here.
    if (!parser.complete())
        throw std::runtime_error("Cannot parse file " + path + ": Unexpected EOF");
    if (zx::util::get_log_level() <= zx::util::log_level_t::debug)
        zx::util::log(zx::util::log_level_t::debug, "Loaded translations file " + path);
    return true;
}

}  // namespace

tables_t load_translations(const boost::filesystem::path& templates_dir, const std::vector<std::string>& languages)
{
    tables_t tables;
    for (const auto& language : languages) {
        const std::string path = (templates_dir / "translations" / (language + ".strings")).string();
        std::map<std::string, std::string> table;
        if (load_file(path, table)) {
            // The entry is created only once the file has been read, so a missing file leaves no
            // table, whereas an existing file without statements leaves an empty one.
            auto& entry = tables[language];
            // A language listed twice reads its file twice; the first value still wins.
            entry.merge(table);
        }
    }
    return tables;
}

std::string translate(const tables_t& tables, const std::string& language, const std::string& text)
{
    // Uses find() because the tables are const and an unknown language must not gain an entry.
    const auto table = tables.find(language);
    if (table == tables.end())
        return text;
    const auto found = table->second.find(text);
    return found == table->second.end() ? text : found->second;
}

}  // namespace ks::legacy::templates
