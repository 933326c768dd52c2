/*
 * Parses a text holding exactly one JSON value, turning the reader's recorded problem into the
 * error.
 */
#include "vesk/core/json.hpp"
#include "vesk/core/json_reader.hpp"

namespace vesk::json {

Result<boost::json::value> parse(std::string_view text) {
    Reader reader(text);
    boost::json::value v;
    if (!reader.read_value(v, 0) || !reader.expect_end()) {
        return make_error(reader.problem_text());
    }
    return v;
}

}  // namespace vesk::json
