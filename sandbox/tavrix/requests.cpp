/*
 * Builds each request to the service in full, without sending it. The makers all start from
 * start_message, which fills in the version, keep-alive and common header fields. Calls without a
 * body get there through bodiless, while the upload and the start of an analysis add their own
 * body and content type. Ids that become part of a target pass through path_segment first.
 */
#include "sandbox/tavrix/requests.hpp"

#include <boost/lexical_cast.hpp>

namespace zx::tavrix::api {

namespace http = boost::beast::http;

namespace util::targets {
// These strings are initialised at run time from top to bottom, so api_root must stay above the
// ones built from it.
const std::string api_root = "/api-2.0";
const std::string analyses = api_root + "/analyses";
const std::string samples = api_root + "/samples";
const std::string tasks = api_root + "/tasks";
const std::string ws_progress = api_root + "/ws/progress";
const std::string platforms = api_root + "/platforms";
const std::string formats = api_root + "/formats";
}  // namespace util::targets

namespace {

template <typename Body>
http::request<Body> start_message(const request_params_t& params, http::verb method, std::string target)
{
    // 11 is Beast's notation for HTTP/1.1, which the chunked upload needs.
    http::request<Body> request{method, std::move(target), 11};
    request.keep_alive(true);
    // An empty parameter leaves its field out instead of sending it with an empty value.
    if (!params.host.empty())
        request.set(http::field::host, params.host);
    if (!params.authorization.empty())
        request.set(http::field::authorization, params.authorization);
    if (!params.user_agent.empty())
        request.set(http::field::user_agent, params.user_agent);
    return request;
}

string_request_t bodiless(const request_params_t& params, http::verb method, std::string target)
{
    auto request = start_message<http::string_body>(params, method, std::move(target));
    // With an empty body this writes Content-Length: 0 for POST and no length field for GET and
    // DELETE.
    request.prepare_payload();
    return request;
}

}  // namespace

std::string path_segment(const std::string& id)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: a negative char would give a negative index into hex below. For
    // example "a/b" becomes "a%2Fb", as '/' is 0x2F.
    for (unsigned char c : id) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

upload_request_t make_upload_sample(const request_params_t& params, std::string file_name,
                                    std::unique_ptr<basic_reader_t<char>> reader)
{
    auto request = start_message<sample_upload_body_t>(params, http::verb::post, util::targets::samples);
    auto& body = request.body();
    body.boundary = make_boundary();
    body.file_name = std::move(file_name);
    // The request takes over the reader. Copies of the request would share it and its position,
    // and the interface has no way to rewind.
    body.reader = std::shared_ptr<basic_reader_t<char>>(std::move(reader));
    // The body's length is not known in advance, so chunked coding marks its end and
    // prepare_payload is not called.
    request.chunked(true);
    // The field must name the very boundary stored in the body, or the receiver cannot find the
    // part.
    request.set(http::field::content_type, upload_content_type(body.boundary));
    return request;
}

string_request_t make_start_analysis(const request_params_t& params, const sample_id_t& sample,
                                     analysis_params_t analysis)
{
    auto request = start_message<http::string_body>(params, http::verb::post, util::targets::analyses);
    nlohmann::json body = analysis;
    std::uint64_t number = 0;
    // Ids are kept as text, but one that converts to a 64-bit unsigned number is sent as a number:
    // "42" goes out as 42, while "a42" or 18446744073709551616, one past the maximum, stays a
    // string.
    if (boost::conversion::try_lexical_convert(sample.value, number))
        body["sample_id"] = number;
    else
        body["sample_id"] = sample.value;
    request.body() = body.dump();
    request.set(http::field::content_type, "application/json");
    // Must follow the assignment of the body, since Content-Length is computed from it.
    request.prepare_payload();
    return request;
}

string_request_t make_restart_task(const request_params_t& params, const task_id_t& task)
{
    // Task "7" gives /api-2.0/tasks/7/restart; only the id is encoded, so the slashes around it
    // stay separators.
    return bodiless(params, http::verb::post, util::targets::tasks + "/" + path_segment(task.value) + "/restart");
}

string_request_t make_restart_analysis(const request_params_t& params, const analysis_id_t& analysis)
{
    return bodiless(params, http::verb::post,
                    util::targets::analyses + "/" + path_segment(analysis.value) + "/restart");
}

string_request_t make_remove_analysis(const request_params_t& params, const analysis_id_t& analysis)
{
    return bodiless(params, http::verb::delete_, util::targets::analyses + "/" + path_segment(analysis.value));
}

string_request_t make_platforms(const request_params_t& params)
{
    return bodiless(params, http::verb::get, util::targets::platforms);
}

string_request_t make_get_task(const request_params_t& params, const task_id_t& task)
{
    return bodiless(params, http::verb::get, util::targets::tasks + "/" + path_segment(task.value));
}

string_request_t make_get_sample(const request_params_t& params, const sample_id_t& sample)
{
    return bodiless(params, http::verb::get, util::targets::samples + "/" + path_segment(sample.value));
}

string_request_t make_get_analysis(const request_params_t& params, const analysis_id_t& analysis)
{
    return bodiless(params, http::verb::get, util::targets::analyses + "/" + path_segment(analysis.value));
}

string_request_t make_formats(const request_params_t& params)
{
    return bodiless(params, http::verb::get, util::targets::formats);
}

}  // namespace zx::tavrix::api
