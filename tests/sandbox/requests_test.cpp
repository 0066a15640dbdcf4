// The requests of the sandbox API on the wire: targets, header fields in
// their order, bodies, and the streamed multipart upload.
#include "sandbox/tavrix/requests.hpp"

#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace zx::tavrix::api {
namespace {

// Builds requests from one set of shared parameters and compares the complete serialized message
// with the expected text, so target, field order and framing are pinned down together. Bodiless
// and JSON requests are compared whole. Uploads are random in their boundary and chunked, so those
// tests read the boundary back from the request and take the message apart with chunks, while
// pieces_reader_t supplies the sample from memory. The last test drives the serializer by hand to
// get at its error code.
const request_params_t params{"sandbox.example", "api-key s3cret", "Zarnex Kestrad 1.0.0"};

// Beast's stream operator runs the serializer to its end, so the string holds the header and the
// body as a socket would receive them.
template <typename Request>
std::string wire(const Request& request)
{
    std::ostringstream out;
    out << request;
    return out.str();
}

TEST(SandboxRequests, BodilessRequestsOnTheWire)
{
    // Each field carries its own line end, so a row adds just one more CRLF to close the header.
    const std::string fields =
        "Host: sandbox.example\r\nAuthorization: api-key s3cret\r\nUser-Agent: Zarnex Kestrad 1.0.0\r\n";
    struct row_t {
        const char* name;
        string_request_t request;
        std::string want;
    };
    // A POST without a body still states a length of zero, while GET and DELETE state none. In an
    // escaped id the slash becomes %2F, which keeps the id a single path segment, and CR LF
    // becomes %0D%0A, which keeps it on the request line; the dots pass unchanged. Empty
    // parameters leave their fields out instead of sending them blank.
    const row_t rows[] = {
        {"platforms", make_platforms(params), "GET /api-2.0/platforms HTTP/1.1\r\n" + fields + "\r\n"},
        {"formats", make_formats(params), "GET /api-2.0/formats HTTP/1.1\r\n" + fields + "\r\n"},
        {"get task", make_get_task(params, {"17"}), "GET /api-2.0/tasks/17 HTTP/1.1\r\n" + fields + "\r\n"},
        {"get sample", make_get_sample(params, {"s"}), "GET /api-2.0/samples/s HTTP/1.1\r\n" + fields + "\r\n"},
        {"get analysis", make_get_analysis(params, {"a"}), "GET /api-2.0/analyses/a HTTP/1.1\r\n" + fields + "\r\n"},
        {"remove analysis", make_remove_analysis(params, {"a"}),
         "DELETE /api-2.0/analyses/a HTTP/1.1\r\n" + fields + "\r\n"},
        {"restart task", make_restart_task(params, {"t"}),
         "POST /api-2.0/tasks/t/restart HTTP/1.1\r\n" + fields + "Content-Length: 0\r\n\r\n"},
        {"restart analysis", make_restart_analysis(params, {"a"}),
         "POST /api-2.0/analyses/a/restart HTTP/1.1\r\n" + fields + "Content-Length: 0\r\n\r\n"},
        // An id from the service cannot reach another resource or inject a line.
        {"id escaped", make_get_analysis(params, {"../samples/1?x=y z\r\nX: 1"}),
         "GET /api-2.0/analyses/..%2Fsamples%2F1%3Fx%3Dy%20z%0D%0AX%3A%201 HTTP/1.1\r\n" + fields + "\r\n"},
        {"empty id", make_get_analysis(params, {""}), "GET /api-2.0/analyses/ HTTP/1.1\r\n" + fields + "\r\n"},
        {"no fields without parameters", make_platforms({}), "GET /api-2.0/platforms HTTP/1.1\r\n\r\n"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(wire(row.request), row.want) << row.name;
}

// The id is sent as a JSON number if it is all digits and fits 64 bits, otherwise as a string.
// 18446744073709551616 is 2^64, one above the largest unsigned 64-bit value, so it stays quoted;
// so do 12a and the empty id.
TEST(SandboxRequests, StartAnalysisBody)
{
    struct row_t {
        const char* id;
        const char* want_body;
    };
    const row_t rows[] = {
        {"123", R"({"platforms":["w10","w7"],"sample_id":123})"},
        {"12a", R"({"platforms":["w10","w7"],"sample_id":"12a"})"},
        {"", R"({"platforms":["w10","w7"],"sample_id":""})"},
        {"18446744073709551616", R"({"platforms":["w10","w7"],"sample_id":"18446744073709551616"})"},
        {"x\"y", R"({"platforms":["w10","w7"],"sample_id":"x\"y"})"},
    };
    for (const auto& row : rows) {
        analysis_params_t analysis;
        analysis.platforms = {"w10", "w7"};
        const auto request = make_start_analysis(params, {row.id}, analysis);
        const std::string body = row.want_body;
        // The length counts the bytes of the serialized JSON: the body for id 123 has 42.
        EXPECT_EQ(wire(request), "POST /api-2.0/analyses HTTP/1.1\r\nHost: sandbox.example\r\n"
                                 "Authorization: api-key s3cret\r\nUser-Agent: Zarnex Kestrad 1.0.0\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body)
            << row.id;
    }
    // The byte 0xff occurs in no valid UTF-8 text, so the JSON library throws while the request is
    // being made and nothing is left to send.
    analysis_params_t bad;
    bad.format_name = std::string("\xff", 1);
    EXPECT_THROW(make_start_analysis(params, {"1"}, bad), nlohmann::json::exception);
}

class pieces_reader_t : public basic_reader_t<char> {
public:
    explicit pieces_reader_t(std::string data, bool fail = false) : data_(std::move(data)), fail_(fail) {}
    // Hands out the data front to back and returns 0 at the end. Asked for 65536 bytes at a time,
    // a sample of 65546 comes as 65536, 10 and 0. The position is not rewound, so one reader
    // serves one write.
    std::size_t read(char* buffer, std::size_t size) override
    {
        // The failure waits until some data has been delivered, so it strikes in the middle of a
        // body and not at its start.
        if (fail_ && pos_ > 0)
            throw std::runtime_error("disk gone");
        const std::size_t n = std::min(size, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t pos_ = 0;
    bool fail_;
};

// The chunk payloads of a chunked body, in order.
std::vector<std::string> chunks(const std::string& message)
{
    std::vector<std::string> out;
    // Skips the header; the first chunk's size line follows the blank line.
    std::size_t pos = message.find("\r\n\r\n") + 4;
    while (pos < message.size()) {
        const std::size_t eol = message.find("\r\n", pos);
        // Sizes are hexadecimal: "10000" stands for 65536 bytes.
        const std::size_t size = std::stoul(message.substr(pos, eol - pos), nullptr, 16);
        out.push_back(message.substr(eol + 2, size));
        // Steps over the size line's CRLF, the payload and the payload's own CRLF. Going by length
        // lets a payload contain line breaks, as the part header does.
        pos = eol + 2 + size + 2;
        // The final empty chunk has already been stored, so it counts in the result.
        if (size == 0)
            break;
    }
    return out;
}

TEST(SandboxRequests, UploadIsStreamedInChunks)
{
    // Ten bytes more than 65536 force a second data chunk.
    const std::string sample(65536 + 10, 'x');
    auto request = make_upload_sample(params, "sample.dat", std::make_unique<pieces_reader_t>(sample));
    const std::string boundary = request.body().boundary;
    EXPECT_TRUE(std::regex_match(boundary, std::regex("=-[0-9a-zA-Z=_]{30}")));
    const std::string text = wire(request);
    EXPECT_EQ(text.substr(0, text.find("\r\n\r\n") + 4),
              "POST /api-2.0/samples HTTP/1.1\r\nHost: sandbox.example\r\nAuthorization: api-key s3cret\r\n"
              "User-Agent: Zarnex Kestrad 1.0.0\r\nTransfer-Encoding: chunked\r\n"
              "Content-Type: multipart/form-data; boundary=\"" +
                  boundary + "\"\r\n\r\n");
    const auto got = chunks(text);
    // Part header, two pieces of the sample, closing boundary and the empty last chunk. The
    // indexing below relies on this count.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "\r\n--" + boundary +
                          "\r\nContent-Type: application/octet-stream\r\nContent-Disposition: form-data; name=file; "
                          "filename=sample.dat\r\n\r\n");
    EXPECT_EQ(got[1], sample.substr(0, 65536));
    EXPECT_EQ(got[2], sample.substr(65536));
    EXPECT_EQ(got[3], "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(got[4], "");
    // A second request draws a boundary of its own. It is not written, so it needs no reader.
    EXPECT_NE(make_upload_sample(params, "x", nullptr).body().boundary, boundary);
}

TEST(SandboxRequests, UploadFileNames)
{
    struct row_t {
        std::string name;
        std::string want;
    };
    // A plain name goes out as it is. A name with a space, quotes or non-ASCII bytes switches to
    // the extended form, percent-encoded byte by byte: the two UTF-8 bytes of the accented letter
    // become %C3%A9. The CRLF ending each expectation shows that nothing follows the name.
    const row_t rows[] = {
        {"sample.dat", "filename=sample.dat\r\n"},
        {"", "filename=\r\n"},
        {"a b.exe", "filename*=UTF-8''a%20b.exe\r\n"},
        {"caf\xc3\xa9\"'*%\r\n", "filename*=UTF-8''caf%C3%A9%22%27%2A%25%0D%0A\r\n"},
    };
    for (const auto& row : rows) {
        auto request = make_upload_sample(params, row.name, std::make_unique<pieces_reader_t>(""));
        const auto got = chunks(wire(request));
        // A zero-length data chunk would end the chunked body before the closing boundary.
        ASSERT_EQ(got.size(), 3u) << "an empty sample is header and closing only";
        EXPECT_NE(got[0].find(row.want), std::string::npos) << "got " << got[0] << ", want " << row.want;
    }
}

TEST(SandboxRequests, ReaderFailureFailsTheWrite)
{
    auto request = make_upload_sample(params, "s", std::make_unique<pieces_reader_t>(std::string(5000, 'y'), true));
    boost::beast::http::request_serializer<sample_upload_body_t> serializer(request);
    boost::beast::error_code ec;
    std::size_t rounds = 0;
    // The round limit keeps a serializer that neither finishes nor fails from hanging the test.
    while (!serializer.is_done() && !ec && rounds++ < 100)
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            // The serializer advances only past bytes reported as consumed.
            serializer.consume(boost::asio::buffer_size(buffers));
        });
    // The reader's exception does not leave next; it arrives as this error code.
    EXPECT_EQ(ec, boost::beast::error_code(EINVAL, boost::system::system_category()));
}

}  // namespace
}  // namespace zx::tavrix::api
