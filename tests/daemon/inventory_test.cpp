// The service inventory: fixed order, reverse destruction, and a constructor
// failure that leaves nothing alive; the logger service's thresholds; the
// privilege service when the process already runs as the configured user.
#include "daemon/antispam.hpp"
#include "daemon/appinfo_reporter.hpp"
#include "daemon/appstat_reporter.hpp"
#include "daemon/bcc.hpp"
#include "daemon/cantod.hpp"
#include "daemon/client_counter.hpp"
#include "daemon/dns_resolver.hpp"
#include "daemon/milter.hpp"
#include "daemon/rspamd.hpp"
#include "daemon/spamd.hpp"
#include "daemon/mailq.hpp"
#include "daemon/ostrav.hpp"
#include "daemon/store.hpp"
#include "daemon/strings.hpp"
#include "daemon/tavrix.hpp"
#include "daemon/drop_privileges.hpp"
#include "daemon/inventory.hpp"
#include "daemon/garbage_collector.hpp"
#include "daemon/legacy_inventory.hpp"
#include "daemon/native.hpp"
#include "daemon/lirvex.hpp"
#include "daemon/logger.hpp"
#include "sandbox/tavrix/log.hpp"
#include "daemon/lua.hpp"
#include "daemon/process_runner.hpp"
#include "daemon/selvad.hpp"
#include "daemon/smtp.hpp"
#include "daemon/smtp_sender.hpp"
#include "daemon/spf.hpp"
#include "daemon/quorad/tie.hpp"

#include "foundation/asio_stream_socket_wrapper.hpp"
#include "foundation/zx/error.hpp"
#include "foundation/fork/cemetery.hpp"
#include "foundation/zx/log.hpp"
#include "foundation/log_layer.hpp"
#include "foundation/users.hpp"
#include "lua/names.hpp"
#include "lua/zx/state.hpp"

#include "kestrad_appinfo.pb.h"
#include "kestrad_config.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/filesystem.hpp>
#include <boost/filesystem/fstream.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <typeindex>
#include <unistd.h>

namespace {

using local = boost::asio::local::stream_protocol;
namespace fs = boost::filesystem;

// The tie needs a delegate to report errors to; these tests have no use for the reports and drop
// them.
struct null_delegate_t : ks::quorad::tie_t::delegate_t {
    void on_error(std::exception_ptr) override {}
};

// Slot of every service class in the fixed order; subsystems that add a
// service add its row.
double slot_of(const ks::util::service_t& s)
{
    // typeid of a reference to a polymorphic object gives its dynamic type, and the match is
    // exact: a class derived from a listed one would not be found. The slots are doubles so that
    // one can sit between two whole numbers, as 24.5 does.
    static const std::pair<std::type_index, double> slots[] = {
        {typeid(ks::service::logger_t), 1},
        {typeid(ks::service::ostrav_t), 2},
        {typeid(ks::service::lirvex_t), 3},
        {typeid(ks::service::antispam_t), 4},
        {typeid(ks::service::dns_resolver_t), 5},
        {typeid(ks::service::selvad_t), 6},
        {typeid(ks::service::cantod_t), 7},
        {typeid(ks::service::mailq_t), 8},
        {typeid(ks::service::strings_t), 9},
        {typeid(ks::service::process_runner_t), 10},
        {typeid(ks::service::spf_t), 11},
        {typeid(ks::service::tavrix_t), 12},
        {typeid(ks::service::store_t), 13},
        {typeid(ks::service::lua_t), 14},
        {typeid(ks::service::appstat_reporter_t), 15},
        {typeid(ks::service::smtp_sender_t), 16},
        {typeid(ks::service::milter_t), 17},
        {typeid(ks::service::spamd_t), 18},
        {typeid(ks::service::rspamd_t), 19},
        {typeid(ks::service::smtp_t), 20},
        {typeid(ks::service::bcc_t), 21},
        {typeid(ks::service::garbage_collector_t), 22},
        {typeid(ks::service::client_counter_t), 23},
        {typeid(ks::service::legacy_inventory_t), 24},
        {typeid(ks::service::native_t), 24.5},  // 24a, beside the rule-engine inventory
        {typeid(ks::service::appinfo_reporter_t), 25},
        {typeid(ks::service::drop_privileges_t), 26},
    };
    for (const auto& [type, slot] : slots)
        if (type == std::type_index(typeid(s)))
            return slot;
    // No slot is negative, so a service without a row fails the comparison with the slot before it
    // in the order test.
    return -1;
}

// The daemon's whole inventory, on a quorad link of its own; build() makes
// it from `config`.
class WholeInventory : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so io, config, tie and cemetery still exist while the
    // services go, the last built first.
    ~WholeInventory() override { ks::service::inventory_builder_t::destroy_in_reverse(services); }

    // A step of its own and not part of the set-up, so that a test can fill config before the
    // services are made.
    void build() { services = ks::service::make_services(io, config, tie, revision, cemetery); }

    // Gives the first service that is a Service or derives from it, or null. The list keeps
    // ownership, so the pointer lasts as long as the list holds the service.
    template <typename Service>
    Service* find() const
    {
        for (const auto& s : services)
            if (auto* found = dynamic_cast<Service*>(s.get()))
                return found;
        return nullptr;
    }

    // Makes a connected pair of local sockets, keeps the peer in `theirs` and returns the other
    // end wrapped for the tie.
    static std::unique_ptr<ks::util::local_stream_socket_t> link(boost::asio::io_context& io, local::socket& theirs)
    {
        local::socket ours(io);
        boost::asio::local::connect_pair(ours, theirs);
        return std::make_unique<ks::util::local_stream_socket_t>(std::move(ours));
    }

    boost::asio::io_context io;
    // Declared before the tie, whose initializer connects this socket. It stays open in the
    // fixture, so the tie's end sees no end of stream during a test.
    local::socket theirs{io};
    null_delegate_t delegate;
    ks::quorad::tie_t tie{io, link(io, theirs), delegate};
    zx::KestradConfig config;
    unsigned revision = 0;
    ks::fork::cemetery_t cemetery{io};
    ks::service::service_list_t services;
};

TEST_F(WholeInventory, ServicesComeInTheirFixedOrder)
{
    build();
    // The slots start at 1, so the first service passes against 0.
    double previous = 0;
    for (const auto& s : services) {
        const double slot = slot_of(*s);
        // Strictly greater, so a service listed twice fails as well. A gap passes: going from slot
        // 11 to 13 is not noticed here.
        EXPECT_GT(slot, previous) << "got " << typeid(*s).name() << " at slot " << slot << " after " << previous;
        previous = slot;
    }
    EXPECT_EQ(slot_of(*services.front()), 1) << "the logger comes first";
    EXPECT_EQ(slot_of(*services.back()), 26) << "the change of user comes last";
}

// The state reporter hears the entrances' state signals: what one of them
// reports reaches its field of the state record.
TEST_F(WholeInventory, EntranceStatesReachTheStateRecord)
{
    build();
    auto* milter = find<ks::service::milter_t>();
    auto* smtp = find<ks::service::smtp_t>();
    auto* appinfo = find<ks::service::appinfo_reporter_t>();
    ASSERT_TRUE(milter && smtp && appinfo);
    // The exception carries an error code, and that code is what the state record must show.
    const auto failure = std::make_exception_ptr(cf_proto_exception_t(zx::EC_BAD_CONFIG, "broken"));
    struct row_t {
        const char* name;
        // The signal is raised by hand, in place of a failure of the entrance itself.
        std::function<void()> report;
        std::function<zx::ErrorCode()> state;
    };
    const row_t rows[] = {
        {"milter", [&] { milter->state_signal(failure); }, [&] { return appinfo->info().milter_state(); }},
        {"smtp", [&] { smtp->state_signal(failure); }, [&] { return appinfo->info().smtp_state(); }},
    };
    for (const auto& row : rows) {
        // In the second row this also shows that the milter's failure, reported in the first, did
        // not spill into the SMTP field.
        EXPECT_EQ(row.state(), zx::EC_OK) << row.name;
        row.report();
        // Read straight after the report without running io, so the reporter must take the signal
        // within the call.
        EXPECT_EQ(row.state(), zx::EC_BAD_CONFIG) << row.name;
    }
}

// The translations the rule engine's template loader reads land in the
// strings service's tables, and the script runtime's repacker reads those
// same tables: a second load is seen by both without a restart.
TEST_F(WholeInventory, LoadedTranslationsReachTheRuleEngineAndTheScriptRuntime)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-strings-%%%%%%");
    fs::create_directories(dir / "translations");
    // Replaces the file with a single entry, "Call us". The stream is a temporary and is closed
    // when the statement ends, before a service reads the file.
    const auto write_german = [&dir](const std::string& text) {
        fs::ofstream(dir / "translations" / "de.strings") << "\"Call us\" = \"" << text << "\";\n";
    };
    write_german("Rufen Sie an");

    config.set_templates_dir(dir.string());
    // The language code is both the name of the file, de.strings, and the key in the tables.
    config.mutable_report_languages()->add_item("de");
    build();
    auto* strings = find<ks::service::strings_t>();
    auto* legacy = find<ks::service::legacy_inventory_t>();
    auto* lua = find<ks::service::lua_t>();
    ASSERT_TRUE(strings && legacy && lua);
    // Building the services loads no translations; the tables fill when the services are applied.
    EXPECT_TRUE(strings->strings().empty());

    // What the repacker is handed when a hook repacks a message.
    const auto script_view = [lua]() -> const ks::lua::kestrad::template_strings_t* {
        // registry_get leaves the value on the stack. The pointer is read first and the pop then
        // restores the stack's height, so the lambda can be called again and again.
        zx::lua::registry_get(lua->state(), ks::lua::names::template_strings);
        const auto* tables = static_cast<const ks::lua::kestrad::template_strings_t*>(lua_touserdata(lua->state(), -1));
        lua_pop(lua->state(), 1);
        return tables;
    };
    // A missing table, language or entry gives "(none)", so it shows as a plain mismatch and at()
    // does not throw.
    const auto german = [](const ks::lua::kestrad::template_strings_t* tables) -> std::string {
        if (tables == nullptr || !tables->count("de") || !tables->at("de").count("Call us"))
            return "(none)";
        return tables->at("de").at("Call us");
    };
    // The second round changes the text on disk. A reader that kept a copy from the first round
    // would still answer "Rufen Sie an".
    for (const char* text : {"Rufen Sie an", "Rufen Sie uns an"}) {
        write_german(text);
        strings->apply();
        // The Lua service is not applied in the loop: the script side must see the new text
        // through the shared tables alone.
        legacy->apply();
        EXPECT_EQ(german(&strings->strings()), text);
        EXPECT_EQ(german(legacy->inventory().strings()), text);
        EXPECT_EQ(german(script_view()), text);
    }
    fs::remove_all(dir);
}

// Kept outside the services so that their destructors can still write to it.
struct recorder_t {
    std::vector<std::string> events;
};

struct fake_service_t : ks::util::service_t {
    // A failing constructor throws before it records "+", and no destructor runs for an object
    // whose constructor threw, so that service leaves no event at all.
    fake_service_t(recorder_t& r, std::string name, bool fail = false) : r(r), name(std::move(name))
    {
        if (fail)
            throw std::runtime_error("cannot build " + this->name);
        r.events.push_back("+" + this->name);
    }
    ~fake_service_t() override { r.events.push_back("-" + name); }
    void apply() override { r.events.push_back("apply " + name); }
    recorder_t& r;
    std::string name;
};

// Follows construction and destruction through the events. With a failing third service they are
// +a, +b, then -b, -a: the exception passes through the builder, which must destroy what it has
// already made, newest first.
TEST(Inventory, BuilderDestroysInReverse)
{
    struct row_t {
        const char* name;
        bool fail_third;
        std::vector<std::string> want;
    };
    const row_t rows[] = {
        {"all built, then stopped", false, {"+a", "+b", "+c", "-c", "-b", "-a"}},
        {"third constructor throws", true, {"+a", "+b", "-b", "-a"}},
    };
    for (const auto& row : rows) {
        // Declared outside the try block, so it outlives the builder and the list while an
        // exception unwinds them.
        recorder_t r;
        try {
            ks::service::service_list_t list;
            {
                ks::service::inventory_builder_t b;
                b.add<fake_service_t>(r, "a");
                b.add<fake_service_t>(r, "b");
                b.add<fake_service_t>(r, "c", row.fail_third);
                // After this the list owns the services, and the end of the builder at the brace
                // must leave them alive.
                list = b.take();
            }
            ks::service::inventory_builder_t::destroy_in_reverse(list);
            // The services are gone but their three entries remain, emptied. The list's own end
            // must then add no second round of events, which the comparison below would show.
            EXPECT_EQ(list.size(), 3u) << "the nodes stay";
        } catch (const std::runtime_error&) {
            // An exception is right in the row that asks for one and a failure in the other.
            EXPECT_TRUE(row.fail_third) << row.name;
        }
        EXPECT_EQ(r.events, row.want) << row.name;
    }
}

TEST(Logger, AppliesLevelsAndInstallsTheSink)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-log-%%%%%%");
    fs::create_directories(dir);
    const std::string path = (dir / "k.log").string();
    zx::KestradConfig config;
    ks::service::logger_t logger(config);
    // No sink is installed yet. The text must be held back and written to the file once apply()
    // opens it, which the first search below proves.
    zx::util::log(zx::util::log_level_t::debug, "buffered before the first apply");

    struct row_t {
        const char* name;
        int log_level;  // 0: absent
        int want_layer;
        int want_process;
    };
    // The thresholds are one below the configured level: 5 gives 4 and 3 gives 2. An absent level
    // gives 0, the lowest, so everything is logged.
    const row_t rows[] = {{"absent means debug", 0, 0, 0}, {"error only", 5, 4, 4}, {"notice", 3, 2, 2}};
    for (const auto& row : rows) {
        // Without this the level of the row before would stay set in the row that wants it absent.
        config.Clear();
        if (row.log_level)
            config.set_log_level(static_cast<zx::LogLevel>(row.log_level));
        config.mutable_actual_log()->set_type(zx::Log::FILE);
        config.mutable_actual_log()->set_path(path);
        logger.apply();
        EXPECT_EQ(cf_log_threshold, row.want_layer) << row.name;
        EXPECT_EQ(zx::util::get_log_level(), row.want_process) << row.name;
        EXPECT_EQ(zx::tavrix::util::get_log_level(), row.want_process) << row.name << ": the sandbox client's level";
    }
    zx::util::log(zx::util::log_level_t::error, "after the apply");
    // Level 4 is written as "Error", and the client's own log must end up in the same file as the
    // daemon's.
    zx::tavrix::util::log(4, "from the sandbox client");
    // A log file that cannot be made fails the apply and keeps the sink.
    config.mutable_actual_log()->set_path((dir / "no" / "k.log").string());
    // The directory "no" does not exist, so the log file cannot be created there.
    EXPECT_ANY_THROW(logger.apply());
    zx::util::log(zx::util::log_level_t::error, "still to the first file");

    // Read while the logger still lives, so each line must have reached the file by now and not
    // wait in a buffer.
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("Debug: buffered before the first apply"), std::string::npos) << content;
    EXPECT_NE(content.find("Error: after the apply"), std::string::npos) << content;
    EXPECT_NE(content.find("Error: from the sandbox client"), std::string::npos) << content;
    EXPECT_NE(content.find("Error: still to the first file"), std::string::npos) << content;
    fs::remove_all(dir);
}

TEST(DropPrivileges, SameUserChangesNothingAndCreatesDirectories)
{
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-priv-%%%%%%");
    fs::create_directories(dir);
    zx::KestradConfig config;
    // The process's own user id, so there is no identity to change.
    config.mutable_run_as_user()->set_uid(::getuid());
    config.set_spool_dir((dir / "spool").string());
    config.set_var_lib_dir((dir / "lib").string());
    config.mutable_milter_socket()->add_socket()->set_local((dir / "not-yet.sock").string());
    config.mutable_log()->set_type(zx::Log::FILE);
    config.mutable_log()->set_path((dir / "missing.log").string());
    std::vector<std::string> lines;
    // Collects the log lines in place of the current function, which is kept and put back before
    // the checks.
    auto previous =
        zx::util::exchange_log_function([&](zx::util::log_level_t, const std::string& text) { lines.push_back(text); });
    const int level = zx::util::get_log_level();
    // Threshold 0 lets the debug lines through as well, so an empty list really means that nothing
    // was logged.
    zx::util::set_log_level(0);
    ks::service::drop_privileges_t service(config);
    service.apply();
    zx::util::set_log_level(level);
    zx::util::exchange_log_function(std::move(previous));
    EXPECT_TRUE(fs::is_directory(dir / "spool"));
    EXPECT_TRUE(fs::is_directory(dir / "lib"));
    // Missing socket and log paths warn about nothing; the same identity writes no "Run as user".
    EXPECT_TRUE(lines.empty()) << lines.front();
    fs::remove_all(dir);
}

TEST(DropPrivileges, ChownPathNeverFollowsLinks)
{
    // Only root may give a file to another user, so the test is skipped for everyone else.
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to change owners";
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("ks-chown-%%%%%%");
    fs::create_directories(dir);
    const auto target = dir / "target", link = dir / "link";
    fs::ofstream(target).close();
    fs::create_symlink(target, link);
    cf_user_t user;
    // These ids differ from root's 0, so a change of owner shows.
    user.uid = 4242;
    user.has_gid = true;
    user.gid = 4343;
    ks::service::drop_privileges_t::chown_path(link.string(), user);
    // Nothing exists at this path; the call must return quietly, for an exception would fail the
    // test.
    ks::service::drop_privileges_t::chown_path((dir / "missing").string(), user);
    struct stat st {};
    ::lstat(link.c_str(), &st);
    // lstat() reads the link itself, which must have the new owner. stat() follows the link to the
    // target, which must still belong to root, uid 0.
    EXPECT_EQ(st.st_uid, 4242u);
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_uid, 0u) << "the link's target was handed over";
    fs::remove_all(dir);
}

}  // namespace
