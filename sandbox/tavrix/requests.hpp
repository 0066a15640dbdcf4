// The HTTP requests of the sandbox-analysis API, built whole when made: the
// paths below "/api-2.0", the header fields from the request parameters and
// the bodies. The exchange that sends them is the API client's.
#pragma once

#include "sandbox/tavrix/model.hpp"
#include "sandbox/tavrix/request_params.hpp"
#include "sandbox/tavrix/upload_body.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <string>

namespace zx::tavrix::api {

namespace util::targets {
extern const std::string api_root;
extern const std::string analyses;
extern const std::string samples;
extern const std::string tasks;
extern const std::string ws_progress;
extern const std::string platforms;
extern const std::string formats;
}  // namespace util::targets

using string_request_t = boost::beast::http::request<boost::beast::http::string_body>;
using upload_request_t = boost::beast::http::request<sample_upload_body_t>;

// An id as one path segment: bytes outside RFC 3986's unreserved set are
// percent-encoded, so an id can never change which resource is asked for.
std::string path_segment(const std::string& id);

upload_request_t make_upload_sample(const request_params_t& params, std::string file_name,
                                    std::unique_ptr<basic_reader_t<char>> reader);
// Throws the JSON library's error for text that is not UTF-8.
string_request_t make_start_analysis(const request_params_t& params, const sample_id_t& sample,
                                     analysis_params_t analysis);
string_request_t make_restart_task(const request_params_t& params, const task_id_t& task);
string_request_t make_restart_analysis(const request_params_t& params, const analysis_id_t& analysis);
string_request_t make_remove_analysis(const request_params_t& params, const analysis_id_t& analysis);
string_request_t make_platforms(const request_params_t& params);
string_request_t make_get_task(const request_params_t& params, const task_id_t& task);
string_request_t make_get_sample(const request_params_t& params, const sample_id_t& sample);
string_request_t make_get_analysis(const request_params_t& params, const analysis_id_t& analysis);
string_request_t make_formats(const request_params_t& params);

}  // namespace zx::tavrix::api
