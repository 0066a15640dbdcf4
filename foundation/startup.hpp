// Process-level functions around the daemon's life: the standalone command
// line (started by hand instead of by quorad), the terminate handler that
// turns an escaped exception into a logged line and an exit status, the
// protobuf log handler, and the final "Exit with status" line.
//
// How main uses them:
//
//   int main(int argc, char** argv)
//   {
//       if (std::getenv("COM_ZARNEX_MONITOR") == nullptr)
//           cf_standalone_main("zarnex-kestrad", version, argc, argv);  // never returns
//       ... build the event loop, the quorad link and the services ...
//       cf_install_terminate_handler();
//       cf_install_protobuf_log_handler();
//       ... run ...
//       cf_exit_with_status(status);  // never returns
//   }
//
// cf_standalone_main answers help/-h, version/-v and dump-app-info on
// standard output and exits with 0; anything else that parses prints
// "Cannot run standalone. See zarnex-kestrad(1) for details." and exits with 1.
// A command line the parser rejects gets an error line on standard error and
// exits with EC_UNKNOWN_OPTION (66) or EC_INVALID_ARGUMENT (60). Call it before
// any exception handling is in place: it needs none.
#pragma once

#include <iosfwd>
#include <string>

namespace zx {
class AppExeInfo;  // application.pb.h
}

void cf_install_terminate_handler();
void cf_install_protobuf_log_handler();

// Logs the exception being handled and _exits with its error code.
[[noreturn]] void cf_terminate_handler();
// level is google::protobuf::LogLevel (INFO 0, WARNING 1, ERROR 2, FATAL 3).
void cf_protobuf_log_handler(int level, const char* filename, int line, const std::string& message);

// Logs "Exit with status N (text)" at Notice and exits normally.
[[noreturn]] void cf_exit_with_status(int status);

[[noreturn]] void cf_standalone_main(const char* name, const char* version, int argc, char** argv);

// Description of the executable named by argv[0]; throws when it cannot be examined.
zx::AppExeInfo cf_dump_app_info(const char* version, int argc, char** argv);
// The message as one line of compact protobuf JSON ("{}" if conversion fails).
std::ostream& cf_print_app_info(std::ostream& out, const zx::AppExeInfo& info);
// The 16 raw bytes of the MD5 digest of a file; throws cf_proto_exception_t.
std::string cf_file_md5(const std::string& path);
