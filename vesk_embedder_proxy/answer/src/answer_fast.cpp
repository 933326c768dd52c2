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
#include "answer_fast.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/numbers/number_blocks.hpp"
#include "vesk/proxy/rewrite/rewrite.hpp"

#include "answer_id.hpp"
#include "answer_output.hpp"
#include "answer_scalars.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk::proxy {
namespace {

using answer_output::Unit;
using answer_output::Workspace;

constexpr std::string_view namespace_key = "namespace";
constexpr std::string_view name_key = "name";
constexpr std::string_view result_key = "result";
constexpr std::string_view id_key = "id";
constexpr std::string_view error_key = "error";
constexpr std::string_view rewrapped_head = R"({"jsonrpc":"2.0")";

// Members of the /rpc answer, in the order they are written; their place in
// this list is their sort key.
constexpr std::string_view rewrapped_members[] = {"id", "result", "error"};
constexpr std::string_view rewrapped_ranks[] = {"0", "1", "2"};

// Room beyond the body's size reserved for the answer's written bytes: the
// /rpc envelope and numbers written longer than they came. Longer bodies get
// at most `answer_reserve_cap` up front: most of a long answer is spliced.
constexpr std::size_t answer_slack = 64;
constexpr std::size_t answer_reserve_cap = 64 * 1024;

// How a value's strings are treated, by where the value sits.
enum class Mode : std::uint8_t {
    plain,      // written as read
    recursive,  // every string loses the prefix; a `namespace` member only as a string
    member,     // an object's top-level `namespace` member loses it, if a string
    filter,     // the namespace listing: entries kept by their `name`, and stripped
    entry,      // one entry of the listing (kept only as an object with a prefixed name)
    top,        // the answer object: its `result` member gets the method's rule
};

class Emitter : answer_scalars::ScalarWriter {
  public:
    Emitter(std::string_view text, std::string_view prefix, Mode result_mode, SplicedText& out,
            Workspace& work, const NumberBlocks* blocks)
        : ScalarWriter(text, prefix, out, work), result_mode_(result_mode), blocks_(blocks) {}

    bool answer(AnswerForm form) {
        const bool ok = form == AnswerForm::rewrapped ? rewrapped() : value(Mode::top, 0);
        if (!ok) {
            return false;
        }
        skip_space();
        flush();
        return p_ == end_ && !listing_refused_;
    }

    // After answer(): whether an object answer's id fits `request_id`. The
    // id's text (the last `id` member, as for any repeated key) is parsed on
    // its own: it is a few bytes, and it was read as valid JSON already.
    bool id_fits(const boost::json::value& request_id) const {
        if (!top_object_) {
            return true;
        }
        if (id_begin_ == nullptr) {
            return answer_id_fits(nullptr, error_seen_, request_id);
        }
        const auto id = json::parse(std::string_view(id_begin_, id_end_ - id_begin_));
        return id && answer_id_fits(&*id, error_seen_, request_id);
    }

  private:
    // -- values -------------------------------------------------------------
    bool value(Mode mode, std::size_t depth) {
        skip_space();
        if (p_ == end_) {
            return false;
        }
        if (mode == Mode::filter) {
            // A listing that is neither an array nor null cannot be filtered:
            // read on, so the text is still checked, and decline at the end
            // if this `result` is the one kept (the last one, as for any
            // repeated key); the document path refuses it with its error.
            listing_refused_ = *p_ != '[' && *p_ != 'n';
            if (listing_refused_) {
                return value(Mode::plain, depth);
            }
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
            const char* const numbers = skip_kept_numbers(p_, end_, blocks_);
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
        top_object_ = top_object_ || mode == Mode::top;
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
                json::write_string(k.view, out_.flushed());
            }
            copy(p_, p_ + 1);
            ++p_;
            if (mode == Mode::top) {
                skip_space();
                note_top_member(k.view);
            }
            if (!member_value(mode, k.view, depth, name_kept)) {
                return false;
            }
            if (mode == Mode::top && k.view == id_key) {
                id_end_ = p_;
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
        top_object_ = true;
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
                const auto* found =
                    std::find(std::begin(rewrapped_members), std::end(rewrapped_members), k.view);
                const std::size_t mark = size();
                if (found != std::end(rewrapped_members)) {
                    write(",\"");
                    unit.begin = size() - 1;
                    out_.flushed().append(*found);
                    out_.flushed().append("\":");
                }
                skip_space();
                note_top_member(k.view);
                if (!member_value(Mode::top, k.view, 1, name_kept)) {
                    return false;
                }
                if (k.view == id_key) {
                    id_end_ = p_;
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

    // A member of the answer object, at its value: where an `id` starts, and
    // whether the answer is an error answer.
    void note_top_member(std::string_view key) {
        if (key == id_key) {
            id_begin_ = p_;
        } else if (key == error_key) {
            error_seen_ = true;
        }
    }

    const Mode result_mode_;
    const NumberBlocks* const blocks_;
    bool top_object_ = false;         // the answer is an object
    bool error_seen_ = false;         // it has an `error` member
    const char* id_begin_ = nullptr;  // the text of its last `id` member's value
    const char* id_end_ = nullptr;
    bool entry_kept_ = false;
    bool listing_refused_ = false;  // the last `result` seen is a listing that cannot be filtered
};

Mode result_mode_of(const MethodRule* rule) {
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

std::optional<SplicedText> answer_from_text(std::string_view vesk_os_id, std::string_view method,
                                            std::string_view body, AnswerForm form,
                                            const NumberBlocks* blocks,
                                            const boost::json::value* request_id) {
    return answer_from_text(vesk_os_id, find_method(method), body, form, blocks, request_id);
}

std::optional<SplicedText> answer_from_text(std::string_view vesk_os_id, const MethodRule* rule,
                                            std::string_view body, AnswerForm form,
                                            const NumberBlocks* blocks,
                                            const boost::json::value* request_id) {
    const Mode result_mode = result_mode_of(rule);
    // The whole form of a listing keeps only the envelope's members: left to
    // the document path, as listings are small.
    if (result_mode == Mode::filter && form == AnswerForm::whole) {
        return std::nullopt;
    }
    std::string prefix;
    prefix.reserve(vesk_os_id.size() + 1);
    prefix.append(vesk_os_id);
    prefix.push_back('.');
    SplicedText out;
    out.bytes.reserve(std::min(body.size(), answer_reserve_cap) + answer_slack);
    thread_local Workspace work;
    work.clear();
    Emitter emitter(body, prefix, result_mode, out, work, blocks);
    const bool ok = emitter.answer(form) && (request_id == nullptr || emitter.id_fits(*request_id));
    work.trim();
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

}  // namespace vesk::proxy
