// A tiny program around the start-up functions, run as a real process by
// startup_test: without KS_PROBE it is the standalone command line; with it,
// it ends through one of the exit paths.
#include "foundation/log_layer.hpp"
#include "foundation/startup.hpp"
#include "foundation/zx/error.hpp"

#include "error.pb.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

template <typename E>
[[noreturn]] void raise(E e)
{
    throw e;
}

// An exception leaving a noexcept function ends in std::terminate.
template <typename E>
void escape(E e) noexcept
{
    raise(std::move(e));
}

}  // namespace

int main(int argc, char** argv)
{
    const char* probe = std::getenv("KS_PROBE");
    if (probe == nullptr)
        cf_standalone_main("zarnex-kestrad", "1.2.3-test", argc, argv);

    const std::string mode = probe;
    cf_install_terminate_handler();
    if (mode == "proto-exception")
        escape(cf_proto_exception_t(zx::EC_BAD_CONFIG, "configuration is broken"));
    if (mode == "boost-text")
        escape(std::runtime_error("boost::filesystem::status: Permission denied"));
    if (mode == "int")
        escape(7);
    if (mode == "bad-alloc")
        escape(std::bad_alloc());
    if (mode == "no-exception")
        std::terminate();
    if (mode == "exit")
        cf_exit_with_status(std::atoi(argv[1]));
    if (mode == "exit-quiet") {
        cf_log_threshold = cf_log_t::Error;
        cf_set_log(cf_make_console_log());
        cf_exit_with_status(107);
    }
    return 99;
}
