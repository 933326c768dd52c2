#pragma once
// A cursor over JSON text, for decoders that read a record straight from the
// text in one pass (the request of POST /rpc) and for `vesk::json::parse`.
//
// It reports the first problem in text order, worded and positioned the way
// clients of this proxy already see them: "<problem> at line <L> column <C>",
// columns counted in bytes, the column being that of the last byte examined.
// Problems come in two kinds: syntax (the text is not JSON) and shape (valid
// JSON of the wrong form, found by a decoder). A problem inside a nested member
// or element also records the path to it ("params.items[2]").
//
// Values are built with exact numbers: integers as int64 (uint64 above the
// int64 range), everything else, "-0" included, as the double the text denotes.
#include "vesk/core/json.hpp"

#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::json {

enum class ProblemKind { syntax, shape };

// One step of the path to a problem: a member name, an array index, or a
// place between an object's members (shown as "?").
struct PathSegment {
    enum class Kind { key, index, between_members } kind = Kind::key;
    std::size_t index = 0;
    std::string key;
};

struct ReadProblem {
    ProblemKind kind = ProblemKind::syntax;
    std::string text;        // "expected value", "missing field `method`"
    std::size_t offset = 0;  // the problem is shown at the byte before this offset
    std::vector<PathSegment> path_innermost_first;
};

// A number as read: which of the three forms it takes.
struct Number {
    enum class Kind { int64, uint64, double_ } kind = Kind::int64;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
};

class Reader {
  public:
    explicit Reader(std::string_view text) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips white space; returns the next byte without consuming it, or -1 at the end.
    int peek() noexcept {
        while (p_ != end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                return c;
            }
            ++p_;
        }
        return -1;
    }
    // Consumes the byte `peek` returned.
    void eat() noexcept { ++p_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

    // Every reading operation returns false once it has recorded a problem.

    // One value, white space before it skipped; `depth` levels are already open.
    bool read_value(boost::json::value& out, std::size_t depth);
    // Reads past one value without building it, checked the way ignored
    // members always have been: strings are not checked for UTF-8 or paired
    // surrogates, numbers are not converted, nesting is not limited (and costs
    // no recursion).
    bool skip_value();
    // A string whose opening quote has been consumed. The view stays valid until
    // the next string is read.
    bool read_string(std::string_view& out);
    // The rest of a literal whose first letter has been consumed ("ull" of null).
    bool read_literal_rest(std::string_view rest);
    // A number whose first byte is next ('-' or a digit).
    bool read_number(Number& out);
    // Nothing but white space up to the end.
    bool expect_end();

    // Records a problem at the byte `peek` would return (at the last byte when
    // the text has ended).
    bool fail_at_next(ProblemKind kind, std::string text);
    bool fail_at_next(std::string text) {
        return fail_at_next(ProblemKind::syntax, std::move(text));
    }
    // Records a problem at the last byte consumed.
    bool fail_here(ProblemKind kind, std::string text);
    // Reads the value at the cursor to name it, then records "invalid type:
    // <found>, expected <expected>" at its end (before it, for an array or an
    // object). A syntax problem met while reading it is recorded instead.
    bool fail_invalid_type(std::string_view expected);

    // Called while a problem propagates outwards: adds the enclosing step.
    void wrap_in_key(std::string_view key);
    void wrap_in_index(std::size_t index);
    void wrap_between_members();
    // Like `wrap_in_key`, for a key whose text (after its opening quote) starts
    // at `key_offset`; decoded again only now, on the error path.
    void wrap_in_key_at(std::size_t key_offset);
    // Forgets the steps recorded so far (for a value whose insides are not
    // reported, such as an ignored member).
    void clear_path() noexcept { problem_.path_innermost_first.clear(); }

    const ReadProblem& problem() const noexcept { return problem_; }
    // "<problem> at line <L> column <C>".
    std::string problem_text() const;
    // "" at the top level, else e.g. "params.items[2]" ("params.?" for a
    // problem between two members of `params`).
    std::string problem_path() const;

  private:
    bool value(std::size_t depth);
    bool array(std::size_t depth);
    bool object(std::size_t depth);
    bool member(bool first, std::size_t depth);
    bool skip_string();
    bool skip_number();
    bool fail_between_members(std::string text);
    bool escape();
    bool to_double(const char* first, Number& out);

    static constexpr std::size_t temp_size = 4096;

    const char* begin_;
    const char* p_;
    const char* end_;
    std::string scratch_;
    ReadProblem problem_;
    alignas(std::max_align_t) unsigned char temp_[temp_size];
    boost::json::value_stack stack_;
};

// Text for a number in error messages: "integer `5`", "floating point `1.5`".
std::string describe_number(const Number& n);

}  // namespace vesk::json
