#pragma once
// The output side of the text path (answer_fast.cpp): the client's answer as
// it is written, and the members of the objects being written. Kept in this
// header alone, so that every build of answer_fast.cpp has it.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy::answer_output {

// Bytes appended to the answer. Bytes of the answer text written unchanged
// are not copied token by token: they are kept as one pending range of the
// text, which grows while the next token follows on directly and is copied
// when anything else has to be written.
class Output {
  public:
    Output(std::string& out, const char* text) : out_(out), run_begin_(text), run_end_(text) {}

    // Bytes written so far, the pending range included.
    std::size_t size() const {
        return out_.size() + static_cast<std::size_t>(run_end_ - run_begin_);
    }
    void flush() {
        out_.append(run_begin_, run_end_);
        run_begin_ = run_end_;
    }
    // The answer so far, with nothing pending: for writing to it directly.
    std::string& flushed() {
        flush();
        return out_;
    }
    // Writes [first, last) of the text, extending the pending range if it
    // ends there.
    void copy(const char* first, const char* last) {
        if (first != run_end_) {
            flush();
            run_begin_ = first;
        }
        run_end_ = last;
    }
    void write(std::string_view s) { flushed().append(s); }
    // Takes back what was written after the first `n` bytes.
    void truncate(std::size_t n) {
        if (n >= out_.size()) {
            run_end_ = run_begin_ + (n - out_.size());
        } else {
            out_.resize(n);
            run_begin_ = run_end_;
        }
    }

  private:
    std::string& out_;
    const char* run_begin_;  // [run_begin_, run_end_): text written but not copied yet
    const char* run_end_;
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
    std::vector<Unit> units;  // the members of every open object, innermost last
    std::vector<std::size_t> order;
    std::vector<std::size_t> kept;
    std::string keys;     // decoded keys that had escapes
    std::string decoded;  // a string value that had escapes
    std::string moved;    // members being moved into place

    std::string_view key_of(const Unit& u) const {
        return u.key != nullptr ? std::string_view(u.key, u.key_size)
                                : std::string_view(keys).substr(u.key_offset, u.key_size);
    }
    void clear() {
        units.clear();
        keys.clear();
    }
    // Lets go of buffers a huge answer left large.
    void trim();
};

// Puts the members of the object whose units start at `base` into key order,
// keeping only the last of repeated keys. The members are written one comma
// apart; those whose place does not change are not touched.
void arrange(Output& output, Workspace& work, std::size_t base);

// -- definitions ---------------------------------------------------------
// Objects up to this size are sorted by insertion.
inline constexpr std::size_t small_object = 16;
// Buffers of a thread's workspace larger than this after an answer are let
// go, so one huge answer does not pin its memory for good.
inline constexpr std::size_t workspace_keep_bytes = 1 << 20;

inline void Workspace::trim() {
    for (std::string* s : {&keys, &decoded, &moved}) {
        if (s->capacity() > workspace_keep_bytes) {
            std::string().swap(*s);
        }
    }
    if (units.capacity() * sizeof(Unit) > workspace_keep_bytes) {
        std::vector<Unit>().swap(units);
    }
}

inline void arrange(Output& output, Workspace& work, std::size_t base) {
    auto& units = work.units;
    const std::size_t n = units.size() - base;
    if (n < 2) {
        return;
    }
    bool ordered = true;
    for (std::size_t i = base + 1; i < units.size() && ordered; ++i) {
        ordered = work.key_of(units[i - 1]) < work.key_of(units[i]);
    }
    if (ordered) {
        return;
    }
    std::string& out = output.flushed();
    auto& order = work.order;
    order.clear();
    for (std::size_t i = base; i < units.size(); ++i) {
        order.push_back(i);
    }
    const auto less = [&](std::size_t a, std::size_t b) {
        return work.key_of(units[a]) < work.key_of(units[b]);
    };
    if (n <= small_object) {
        // Insertion sort, stable: a handful of members, and no allocation.
        for (std::size_t k = 1; k < n; ++k) {
            const std::size_t moving = order[k];
            std::size_t j = k;
            for (; j > 0 && less(moving, order[j - 1]); --j) {
                order[j] = order[j - 1];
            }
            order[j] = moving;
        }
    } else {
        std::stable_sort(order.begin(), order.end(), less);
    }
    // Of equal keys, now adjacent in text order, the last is kept.
    auto& kept = work.kept;
    kept.clear();
    for (std::size_t k = 0; k < n; ++k) {
        if (k + 1 < n && !less(order[k], order[k + 1])) {
            continue;
        }
        kept.push_back(order[k]);
    }
    // Save the members that move, then write them at their new places.
    std::string& moved = work.moved;
    moved.clear();
    std::size_t pos = units[base].begin;
    for (const std::size_t i : kept) {
        const Unit& u = units[i];
        if (u.begin != pos) {
            moved.append(out, u.begin, u.end - u.begin);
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
            std::memcpy(out.data() + pos, moved.data() + from, length);
            from += length;
        }
        pos += length;
        if (pos < end) {
            out[pos++] = ',';
        }
    }
    out.resize(end);
}

}  // namespace vesk::proxy::answer_output
