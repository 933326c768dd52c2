// The answer's head against the HTTP layer's own serialiser: for every kind of
// answer the daemon gives, the bytes must be the same.
#include "vesk/proxy/http/response_head.hpp"
#include "vesk/proxy/http/routes.hpp"

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <string>

namespace vesk::proxy {
namespace {

namespace http = boost::beast::http;

// A fixed text for both sides, so that the comparison does not depend on the clock.
constexpr std::string_view date = "Mon, 21 Dec 2026 01:43:48 GMT";

// What the serialiser writes for the same answer, head only, built the way the
// server used to build it.
std::string serialiser_head(const HttpResponse& response, unsigned version, bool keep_alive) {
    // The cast lets codes without an enumerator through, such as 599 in the table.
    http::response<http::string_body> out{static_cast<http::status>(response.status), version};
    // insert adds a line, where set would replace an earlier one of the same name. The order of
    // these calls is the order of the header lines, so it must match the one in
    // write_response_head.
    for (const auto& h : response.headers)
        out.insert(h.name, h.value);
    for (const auto& h : cors_headers())
        out.insert(std::string(h.name), std::string(h.value));
    out.set(http::field::date, std::string(date));
    // Adds a Connection line only where the wish differs from the default of the version: "close"
    // on HTTP/1.1, "keep-alive" on HTTP/1.0.
    out.keep_alive(keep_alive);
    out.body() = response.body;
    // Takes Content-Length from the body, so it must come after the body is assigned.
    out.prepare_payload();
    http::response_serializer<http::string_body> serializer{out};
    // Keeps head and body in separate buffers. Without it the first buffers could hold body bytes
    // too, and these would end up in the returned head.
    serializer.split(true);
    std::string head;
    boost::system::error_code ec;
    while (!serializer.is_header_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            head += boost::beast::buffers_to_string(buffers);
            // Tells the serialiser that the bytes have been taken. Without it the header would not
            // count as done and the loop would not end.
            serializer.consume(boost::asio::buffer_size(buffers));
        });
        if (ec)
            ADD_FAILURE() << ec.message();
    }
    return head;
}

// The same answer through the daemon's own writer, which gets the size of the body but not the
// body itself.
std::string our_head(const HttpResponse& response, unsigned version, bool keep_alive) {
    // Takes the reason from the same library table that the serialiser uses, so that codes without
    // a standard reason agree as well. The view is rebuilt from pointer and length because the
    // library has its own string view type.
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    ResponseHead head{response.status,
                      std::string_view(reason.data(), reason.size()),
                      version,
                      keep_alive,
                      date,
                      response.body.size()};
    std::string out;
    write_response_head(head, response.headers, cors_headers(), out);
    return out;
}

// Compares whole heads, so a difference in the order, case or spacing of a header fails too, not
// just a wrong value.
TEST(ResponseHead, SameBytesAsTheSerialiser) {
    std::vector<HttpResponse> answers = {
        json_response(200, R"({"jsonrpc":"2.0","id":1,"result":{}})"),
        json_response(200, ""),
        text_response(400, "Bad request framing: two Content-Length headers"),
        text_response(413, "Failed to buffer the request body: length limit exceeded"),
        text_response(415, "Expected request with `Content-Type: application/json`"),
        text_response(422, "Failed to deserialize the JSON body into the target type: x"),
        text_response(431, "Request header fields too large"),
        json_response(502, R"({"error":{}})"),
        not_found(),
        method_not_allowed("GET,HEAD"),
        preflight_response(),
        json_response(444, "{}"),  // codes without a standard reason
        json_response(599, "{}"),
        json_response(204, ""),  // Content-Length: 0 even here
        json_response(304, ""),
    };
    // Gives a Content-Length of seven digits, where the other bodies need three at most.
    std::string big(3'000'000, 'x');
    answers.push_back(json_response(200, big));
    for (const auto& answer : answers) {
        // Both versions with both wishes, because the Connection line depends on the pair: 16
        // answers make 64 comparisons.
        for (unsigned version : {10u, 11u}) {
            for (bool keep_alive : {true, false}) {
                SCOPED_TRACE(testing::Message() << answer.status << " HTTP/" << version
                                                << (keep_alive ? " keep-alive" : " close"));
                EXPECT_EQ(our_head(answer, version, keep_alive),
                          serialiser_head(answer, version, keep_alive));
            }
        }
    }
}

// The writer must add to the buffer and not clear it, so a caller can put the head behind bytes
// that are already there.
TEST(ResponseHead, AppendsToWhatIsThere) {
    std::string out = "kept";
    write_response_head({200, "OK", 11, true, date, 2}, {{"Content-Type", "application/json"}}, {},
                        out);
    // There is no Connection line, since keep-alive is the default of HTTP/1.1, and the empty list
    // of extra headers adds nothing. The head ends with the blank line that separates it from the
    // body.
    EXPECT_EQ(out,
              "keptHTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: Mon, 21 Dec 2026 "
              "01:43:48 GMT\r\nContent-Length: 2\r\n\r\n");
}

}  // namespace
}  // namespace vesk::proxy
