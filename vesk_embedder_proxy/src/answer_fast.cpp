// The text path of the client's answer: one pass over the upstream's answer
// text that writes the bytes the document path would write.
//
// Output is lazy: bytes of the text that are written unchanged are not copied
// one token at a time but remembered as one pending run of the text, which
// grows while the next token follows on directly and is copied when anything
// else has to be written. Compact upstream text therefore costs one memcpy per
// stretch of unchanged text (a whole array of numbers in one go).
//
// Objects are written member by member as they come; at the closing brace
// members out of key order (or repeated keys, of which the last is kept) are
// rearranged in place, moving only the members whose place changes.
#include "vesk/core/json.hpp"
#include "vesk/proxy/answer_fast.hpp"
#include "vesk/proxy/number_runs.hpp"
#include "vesk/proxy/number_text.hpp"
#include "vesk/proxy/rewrite.hpp"
#include "vesk/proxy/upstream_answer.hpp"

#include "answer_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <system_error>
#include <vector>

namespace vesk::proxy {
namespace {

using answer_text::skip_plain;

constexpr std::string_view namespace_key = "namespace";
constexpr std::string_view name_key = "name";
constexpr std::string_view result_key = "result";
constexpr std::string_view rewrapped_head = R"({"jsonrpc":"2.0")";
// Length of "Transfer-Encoding: chunked"; shorter strings cannot hold it.
constexpr std::size_t chunked_marker_size = 26;

// Members of the /rpc answer, in the order they are written; their place in
// this list is their sort key.
constexpr std::string_view rewrapped_members[] = {"id", "result", "error"};
constexpr std::string_view rewrapped_ranks[] = {"0", "1", "2"};

// Room beyond the body's size reserved for the answer: the /rpc envelope and
// numbers written longer than they came.
constexpr std::size_t answer_slack = 64;
// Buffers of a thread's workspace larger than this after an answer are let
// go, so one huge answer does not pin its memory for good.
constexpr std::size_t workspace_keep_bytes = 1 << 20;

// How a value's strings are treated, by where the value sits.
enum class Mode : std::uint8_t {
    plain,      // written as read
    recursive,  // every string loses the prefix; a `namespace` member only as a string
    member,     // an object's top-level `namespace` member loses it, if a string
    filter,     // the namespace listing: entries kept by their `name`, and stripped
    entry,      // one entry of the listing (kept only as an object with a prefixed name)
    top,        // the answer object: its `result` member gets the method's rule
};

// One member of an open object: where its `"key":value` lies in the output.
struct Unit {
    std::size_t begin;
    std::size_t end;
    const char* key;  // into the text, or a fixed string; nullptr: in `keys` at key_offset
    std::size_t key_offset;
    std::size_t key_size;
};

// Per-thread scratch reused by every answer, so a small answer allocates
// nothing but its output.
struct Workspace {
    std::vector<Unit> units;
    std::vector<std::size_t> order;
    std::vector<std::size_t> kept;
    std::string keys;     // decoded keys that had escapes
    std::string decoded;  // a string value that had escapes
    std::string moved;    // members being moved into place

    void clear() {
        units.clear();
        keys.clear();
    }
    void trim() {
        for (std::string* s : {&keys, &decoded, &moved}) {
            if (s->capacity() > workspace_keep_bytes) {
                std::string().swap(*s);
            }
        }
        if (units.capacity() * sizeof(Unit) > workspace_keep_bytes) {
            std::vector<Unit>().swap(units);
        }
    }
};

class Emitter {
  public:
    Emitter(std::string_view text, std::string_view prefix, Mode result_mode, std::string& out,
            Workspace& work, TextFacts* facts)
        : p_(text.data()),
          end_(text.data() + text.size()),
          out_(out),
          run_begin_(text.data()),
          run_end_(text.data()),
          prefix_(prefix),
          result_mode_(result_mode),
          work_(work),
          facts_(facts) {}

    bool answer(AnswerForm form) {
        const bool ok = form == AnswerForm::rewrapped ? rewrapped() : value(Mode::top, 0);
        if (!ok) {
            return false;
        }
        skip_space();
        flush();
        return p_ == end_;
    }

  private:
    // -- output -------------------------------------------------------------
    std::size_t size() const { return out_.size() + static_cast<std::size_t>(run_end_ - run_begin_); }
    void flush() {
        out_.append(run_begin_, run_end_);
        run_begin_ = run_end_;
    }
    // Writes [first, last) of the text, extending the pending run if it ends there.
    void copy(const char* first, const char* last) {
        if (first != run_end_) {
            flush();
            run_begin_ = first;
        }
        run_end_ = last;
    }
    void write(std::string_view s) {
        flush();
        out_.append(s);
    }
    void truncate(std::size_t n) {
        if (n >= out_.size()) {
            run_end_ = run_begin_ + (n - out_.size());
        } else {
            out_.resize(n);
            run_begin_ = run_end_;
        }
    }

    // -- input --------------------------------------------------------------
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    // A string's text as it stands in the answer: the only place in valid
    // JSON where a chunked marker can be.
    void note_marker(std::string_view raw) {
        if (facts_ != nullptr && raw.size() >= chunked_marker_size && has_chunked_marker(raw)) {
            facts_->chunked_marker = true;
        }
    }

    // -- values -------------------------------------------------------------
    bool value(Mode mode, std::size_t depth) {
        skip_space();
        if (p_ == end_) {
            return false;
        }
        switch (*p_) {
            case '"':
                return string(mode == Mode::recursive, nullptr);
            case '{':
                return depth < json::max_depth && object(mode, depth + 1);
            case '[':
                return depth < json::max_depth && array(mode, depth + 1);
            case 'n':
                return literal("null");
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            default:
                return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            return false;
        }
        copy(p_, p_ + word.size());
        p_ += word.size();
        return true;
    }

    bool number() {
        const char* const first = p_;
        const NumberScan scan = scan_number(p_, end_);
        if (scan.end == nullptr) {
            return false;
        }
        p_ = scan.end;
        if (scan.as_is) {
            copy(first, p_);
            return true;
        }
        // The value the reader holds: a double (integers in range are kept as
        // they are). A number out of range is left to the document path.
        double d = 0;
        const auto res = std::from_chars(first, p_, d);
        if (res.ec != std::errc() || res.ptr != p_) {
            return false;
        }
        flush();
        json::write_double(d, out_);
        return true;
    }

    // A string at its opening quote. With `strip`, a leading tenant prefix is
    // removed; `stripped` (when given) tells whether it was.
    bool string(bool strip, bool* stripped) {
        const char* const quote = p_;
        const char* p = p_ + 1;
        for (;;) {
            p = skip_plain(p, end_);
            if (p == end_) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                break;
            }
            if (c == '\\') {
                return escaped_string(strip, stripped);
            }
            if (c < 0x20) {
                return false;
            }
            const std::size_t n = answer_text::utf8_length(p, end_);
            if (n == 0) {
                return false;
            }
            p += n;
        }
        // No escapes: the text is what the writer writes.
        p_ = p + 1;
        const std::string_view contents(quote + 1, static_cast<std::size_t>(p - quote - 1));
        note_marker(contents);
        const bool strips = strip && contents.starts_with(prefix_);
        if (stripped != nullptr) {
            *stripped = strips;
        }
        if (strips) {
            copy(quote, quote + 1);
            copy(quote + 1 + prefix_.size(), p_);
        } else {
            copy(quote, p_);
        }
        return true;
    }

    bool escaped_string(bool strip, bool* stripped) {
        std::string& decoded = work_.decoded;
        decoded.clear();
        const char* p = p_ + 1;
        if (!answer_text::decode_string(p, end_, decoded)) {
            return false;
        }
        note_marker(std::string_view(p_ + 1, static_cast<std::size_t>(p - p_ - 2)));
        p_ = p;
        std::string_view s = decoded;
        const bool strips = strip && s.starts_with(prefix_);
        if (stripped != nullptr) {
            *stripped = strips;
        }
        if (strips) {
            s.remove_prefix(prefix_.size());
        }
        flush();
        json::write_string(s, out_);
        return true;
    }

    bool array(Mode mode, std::size_t depth) {
        copy(p_, p_ + 1);
        ++p_;
        skip_space();
        if (at(']')) {
            copy(p_, p_ + 1);
            ++p_;
            return true;
        }
        if (mode == Mode::filter) {
            return listing(depth);
        }
        const Mode element = mode == Mode::recursive ? Mode::recursive : Mode::plain;
        for (;;) {
            // Numbers come in long runs (vectors): a run of them written as
            // they are is taken in one go.
            const char* const numbers = skip_kept_numbers(p_, end_);
            if (numbers != p_) {
                copy(p_, numbers);
                p_ = numbers;
            } else if (!value(element, depth)) {
                return false;
            }
            skip_space();
            if (at(',')) {
                copy(p_, p_ + 1);
                ++p_;
            } else if (at(']')) {
                copy(p_, p_ + 1);
                ++p_;
                return true;
            } else {
                return false;
            }
        }
    }

    // The elements of the namespace listing, after its '['. Entries that are
    // not kept are written, then taken back.
    bool listing(std::size_t depth) {
        bool first = true;
        const char* comma = nullptr;
        for (;;) {
            const std::size_t mark = size();
            if (!first) {
                copy(comma, comma + 1);
            }
            entry_kept_ = false;
            if (!value(Mode::entry, depth)) {
                return false;
            }
            if (entry_kept_) {
                first = false;
            } else {
                truncate(mark);
            }
            skip_space();
            if (at(',')) {
                comma = p_++;
            } else if (at(']')) {
                copy(p_, p_ + 1);
                ++p_;
                return true;
            } else {
                return false;
            }
        }
    }

    // A key at its opening quote: its decoded text, and whether the text
    // holds it as it is (then it is copied, else written from `view`).
    struct Key {
        std::string_view view;
        const char* quote = nullptr;  // the text's key, quotes included, when as it is
        const char* after = nullptr;
    };
    bool key(Key& k, Unit& unit) {
        const char* const quote = p_;
        const char* p = skip_plain(p_ + 1, end_);
        if (p != end_ && *p == '"') {
            k.view = std::string_view(quote + 1, static_cast<std::size_t>(p - quote - 1));
            k.quote = quote;
            k.after = p_ = p + 1;
            note_marker(k.view);
            unit.key = k.view.data();
            unit.key_size = k.view.size();
            return true;
        }
        // Escapes or non-ASCII: decode (a non-ASCII key is its own text, but
        // decoding checks its UTF-8 on the way).
        const std::size_t offset = work_.keys.size();
        p = quote + 1;
        if (!answer_text::decode_string(p, end_, work_.keys)) {
            return false;
        }
        note_marker(std::string_view(quote + 1, static_cast<std::size_t>(p - quote - 2)));
        p_ = p;
        k.view = std::string_view(work_.keys).substr(offset);
        k.quote = nullptr;
        unit.key = nullptr;
        unit.key_offset = offset;
        unit.key_size = k.view.size();
        return true;
    }

    std::string_view key_of(const Unit& u) const {
        return u.key != nullptr ? std::string_view(u.key, u.key_size)
                                : std::string_view(work_.keys).substr(u.key_offset, u.key_size);
    }

    // A member's value by the object's mode and the member's key.
    bool member_value(Mode mode, std::string_view key, std::size_t depth, bool& name_kept) {
        switch (mode) {
            case Mode::plain:
            case Mode::filter:
                return value(Mode::plain, depth);
            case Mode::top:
                return value(key == result_key ? result_mode_ : Mode::plain, depth);
            case Mode::recursive:
            case Mode::member:
                if (key == namespace_key) {
                    skip_space();
                    return at('"') ? string(true, nullptr) : value(Mode::plain, depth);
                }
                return value(mode == Mode::recursive ? Mode::recursive : Mode::plain, depth);
            case Mode::entry:
                if (key == name_key) {
                    skip_space();
                    name_kept = false;
                    return at('"') ? string(true, &name_kept) : value(Mode::plain, depth);
                }
                return value(Mode::plain, depth);
        }
        return false;
    }

    bool object(Mode mode, std::size_t depth) {
        copy(p_, p_ + 1);
        ++p_;
        skip_space();
        bool name_kept = false;  // entry: whether the last `name` member had the prefix
        if (at('}')) {
            copy(p_, p_ + 1);
            ++p_;
            return true;
        }
        const std::size_t base = work_.units.size();
        for (;;) {
            if (!at('"')) {
                return false;
            }
            Unit unit{size(), 0, nullptr, 0, 0};
            Key k;
            if (!key(k, unit)) {
                return false;
            }
            skip_space();
            if (!at(':')) {
                return false;
            }
            if (k.quote != nullptr) {
                copy(k.quote, k.after);
            } else {
                flush();
                json::write_string(k.view, out_);
            }
            copy(p_, p_ + 1);
            ++p_;
            if (!member_value(mode, k.view, depth, name_kept)) {
                return false;
            }
            unit.end = size();
            work_.units.push_back(unit);
            skip_space();
            if (at(',')) {
                copy(p_, p_ + 1);
                ++p_;
                skip_space();
            } else if (at('}')) {
                break;
            } else {
                return false;
            }
        }
        arrange(base);
        work_.units.resize(base);
        copy(p_, p_ + 1);
        ++p_;
        if (mode == Mode::entry) {
            entry_kept_ = name_kept;
        }
        return true;
    }

    // The /rpc answer: "2.0", then `id`, `result` and `error` of an object
    // answer; anything else is read (so that it is checked) and left out.
    bool rewrapped() {
        skip_space();
        if (!at('{')) {
            const std::size_t mark = size();
            if (!value(Mode::plain, 0)) {
                return false;
            }
            truncate(mark);
            write(rewrapped_head);
            write("}");
            return true;
        }
        ++p_;
        write(rewrapped_head);
        skip_space();
        const std::size_t base = work_.units.size();
        bool name_kept = false;
        if (!at('}')) {
            for (;;) {
                if (!at('"')) {
                    return false;
                }
                Unit unit{0, 0, nullptr, 0, 0};
                Key k;
                if (!key(k, unit)) {
                    return false;
                }
                skip_space();
                if (!at(':')) {
                    return false;
                }
                ++p_;
                const auto* found = std::find(std::begin(rewrapped_members),
                                              std::end(rewrapped_members), k.view);
                const std::size_t mark = size();
                if (found != std::end(rewrapped_members)) {
                    write(",\"");
                    unit.begin = size() - 1;
                    out_.append(*found);
                    out_.append("\":");
                }
                if (!member_value(Mode::top, k.view, 1, name_kept)) {
                    return false;
                }
                if (found != std::end(rewrapped_members)) {
                    const auto rank = rewrapped_ranks[found - std::begin(rewrapped_members)];
                    unit.end = size();
                    unit.key = rank.data();
                    unit.key_size = rank.size();
                    work_.units.push_back(unit);
                } else {
                    truncate(mark);
                }
                skip_space();
                if (at(',')) {
                    ++p_;
                    skip_space();
                } else if (at('}')) {
                    break;
                } else {
                    return false;
                }
            }
        }
        arrange(base);
        work_.units.resize(base);
        ++p_;
        write("}");
        return true;
    }

    // Puts the members of the object whose units start at `base` into key
    // order, keeping only the last of repeated keys. Members whose place does
    // not change are not touched.
    void arrange(std::size_t base) {
        auto& units = work_.units;
        const std::size_t n = units.size() - base;
        if (n < 2) {
            return;
        }
        bool ordered = true;
        for (std::size_t i = base + 1; i < units.size() && ordered; ++i) {
            ordered = key_of(units[i - 1]) < key_of(units[i]);
        }
        if (ordered) {
            return;
        }
        flush();
        auto& order = work_.order;
        order.clear();
        for (std::size_t i = base; i < units.size(); ++i) {
            order.push_back(i);
        }
        const auto less = [&](std::size_t a, std::size_t b) {
            return key_of(units[a]) < key_of(units[b]);
        };
        std::stable_sort(order.begin(), order.end(), less);
        // Of equal keys, now adjacent in text order, the last is kept.
        auto& kept = work_.kept;
        kept.clear();
        for (std::size_t k = 0; k < n; ++k) {
            if (k + 1 < n && !less(order[k], order[k + 1])) {
                continue;
            }
            kept.push_back(order[k]);
        }
        // Save the members that move, then write them at their new places.
        std::string& moved = work_.moved;
        moved.clear();
        std::size_t pos = units[base].begin;
        for (const std::size_t i : kept) {
            const Unit& u = units[i];
            if (u.begin != pos) {
                moved.append(out_, u.begin, u.end - u.begin);
            }
            pos += u.end - u.begin + 1;
        }
        const std::size_t end = pos - 1;
        pos = units[base].begin;
        std::size_t from = 0;
        for (const std::size_t i : kept) {
            const Unit& u = units[i];
            const std::size_t length = u.end - u.begin;
            if (u.begin != pos) {
                std::memcpy(out_.data() + pos, moved.data() + from, length);
                from += length;
            }
            pos += length;
            if (pos < end) {
                out_[pos++] = ',';
            }
        }
        out_.resize(end);
        run_begin_ = run_end_;
    }

    const char* p_;
    const char* const end_;
    std::string& out_;
    const char* run_begin_;  // [run_begin_, run_end_): text written but not yet copied
    const char* run_end_;
    const std::string_view prefix_;
    const Mode result_mode_;
    Workspace& work_;
    TextFacts* const facts_;
    bool entry_kept_ = false;
};

Mode result_mode_of(std::string_view method) {
    const MethodRule* rule = find_method(method);
    switch (rule == nullptr ? ResponseRule::recursive : rule->response) {
        case ResponseRule::member:
            return Mode::member;
        case ResponseRule::filter:
            return Mode::filter;
        case ResponseRule::recursive:
            break;
    }
    return Mode::recursive;
}

}  // namespace

std::optional<std::string> answer_from_text(std::string_view vesk_os_id, std::string_view method,
                                            std::string_view body, AnswerForm form,
                                            TextFacts* facts) {
    std::string prefix;
    prefix.reserve(vesk_os_id.size() + 1);
    prefix.append(vesk_os_id);
    prefix.push_back('.');
    std::string out;
    out.reserve(body.size() + answer_slack);
    thread_local Workspace work;
    work.clear();
    if (facts != nullptr) {
        *facts = TextFacts{};
    }
    Emitter emitter(body, prefix, result_mode_of(method), out, work, facts);
    const bool ok = emitter.answer(form);
    work.trim();
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vesk::proxy
