#pragma once
// The JSON layer: one reader and two compact writers over boost::json::value.
//
// Reader: at most `max_depth` levels of nesting, numbers parsed exactly (a
// double's value never changes on its way through; integers stay 64-bit signed
// or unsigned, larger ones become doubles), a repeated key keeps its last value.
// Errors read "<problem> at line <L> column <C>".
//
// Writers: compact, only the escapes JSON requires, non-ASCII as raw UTF-8,
// doubles in shortest round-trip form with ".0" on whole numbers, non-finite
// doubles as null. `write_sorted` orders object members by key (byte-wise), as
// every document on the proxy path is written; `write_ordered` keeps insertion
// order, for records whose member order is fixed.
#include "vesk/core/error.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::json {

using vesk::Result;

inline constexpr std::size_t max_depth = 128;

// Parses exactly one JSON value; white space around it is allowed, nothing else.
// The error's text is the whole display text, position included.
Result<boost::json::value> parse(std::string_view text);

void write_sorted(const boost::json::value& v, std::string& out);
void write_ordered(const boost::json::value& v, std::string& out);
std::string to_sorted_string(const boost::json::value& v);
std::string to_ordered_string(const boost::json::value& v);

// Pieces of the writers, for code that writes records by hand.
void write_string(std::string_view s, std::string& out);  // quoted and escaped
void write_double(double d, std::string& out);

}  // namespace vesk::json
