// The Lua runtime service: owns the daemon's one Lua state, prepares it with
// every script module when the inventory builds it, and on each configuration
// sets the module paths and loads the hook chunks of the entrances that
// listen. It is also the scripts' way out to the sibling clients.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "daemon/hook_libraries.hpp"
#include "daemon/service.hpp"
#include "daemon/util/lua_chunk.hpp"
#include "lua/kestrad.hpp"
#include "lua/spf.hpp"
#include "lua/zx/lookup.hpp"
#include "lua/zx/state.hpp"

namespace boost::asio {
class io_context;
}
namespace zx {
class KestradConfig;
class LuaChunk;
}  // namespace zx
namespace ks::fork {
class process_runner_t;
}
namespace ks::selvad {
class selvad_t;
}
namespace ks::store {
class store_t;
}
namespace ks::spf {
class checker_t;
}
namespace ov {
class ScanOptions;
}

namespace ks::service {

class script_clients_t;

class lua_t final : public ks::util::service_t,
                    public zx::lua::lookup::delegate_t,
                    public ks::lua::kestrad::spf_checker_t {
public:
    // The strings, the runner and the store are handed to the modules and not
    // kept; the checker is kept for the scripts' SPF checks.
    lua_t(boost::asio::io_context& io, const zx::KestradConfig& config,
          const ks::lua::kestrad::template_strings_t& strings, ks::fork::process_runner_t& runner,
          ks::spf::checker_t& checker, ks::store::store_t& store);
    ~lua_t() override;

    void apply() override;

    lua_State* state() const noexcept { return state_.get(); }
    const ov::ScanOptions& scan_options() const noexcept { return *scan_options_; }
    const ov::ScanOptions& cure_options() const noexcept { return *cure_options_; }

    // The scans, checks, cures and analyses scripts reach, kept as long as the state.
    void set_script_clients(std::unique_ptr<script_clients_t> clients);

    // The look-up daemon's client behind zarnex.lookup; without one, look-ups fail.
    void set_lookup_client(ks::selvad::selvad_t* client) noexcept { selvad_ = client; }

    // zx::lua::lookup::delegate_t: forwarded to the look-up daemon's client.
    void lookup(std::string type, std::string tag, zx::lua::lookup::params_t params,
                std::function<void(std::exception_ptr, std::vector<std::string>)> completion) override;
    void check(std::string type, std::string tag, std::string value, zx::lua::lookup::params_t params,
               std::function<void(std::exception_ptr, bool)> completion) override;

    // ks::lua::kestrad::spf_checker_t: forwarded to the SPF service's checker.
    void check(ks::spf::identity_t identity, const boost::asio::ip::address& client, std::string helo,
               std::string sender, ks::lua::kestrad::spf_checker_t::callback_t completion) override;

private:
    void set_package_paths();
    void load_hook(const zx::LuaChunk& chunk, const char* word, const char* key);

    boost::asio::io_context& io_;
    const zx::KestradConfig& config_;
    ks::spf::checker_t& checker_;
    // Outlives the state, whose hooks write through it until it closes.
    hook_streams_t streams_;
    zx::lua::state_ptr_t state_;
    std::unique_ptr<ov::ScanOptions> scan_options_;
    std::unique_ptr<ov::ScanOptions> cure_options_;
    ks::selvad::selvad_t* selvad_ = nullptr;
    std::unique_ptr<script_clients_t> script_clients_;
};

}  // namespace ks::service
