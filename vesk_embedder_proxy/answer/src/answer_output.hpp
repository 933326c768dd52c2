#pragma once
// The output side of the text path (answer_fast.cpp): the client's answer as
// it is written, and the members of the objects being written. answer_fast.cpp
// is its only user; it is apart so that the pass stays short.
#include "vesk/core/spliced_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::proxy::answer_output {

// Bytes appended to the answer. Bytes of the answer text written unchanged
// are not copied token by token: they are kept as one pending range of the
// text, which grows while the next token follows on directly. When anything
// else has to be written the range is copied, or, when it is long, spliced
// in uncopied (spliced_text.hpp).
//
// Positions and sizes count every byte of the answer, spliced ones included.
class Output {
  public:
    Output(SplicedText& out, const char* text)
        : out_(out.bytes), splices_(out.splices), run_begin_(text), run_end_(text) {}

    // Bytes written so far, the pending range included.
    std::size_t size() const {
        return out_.size() + spliced_ + static_cast<std::size_t>(run_end_ - run_begin_);
    }
    void flush() {
        write_unchanged(
            std::string_view(run_begin_, static_cast<std::size_t>(run_end_ - run_begin_)));
        run_begin_ = run_end_;
    }
    // The written bytes, with nothing pending: for appending to directly.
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
    // Appends `s`, bytes of the text that must outlive the answer: spliced
    // uncopied when long, else copied. Nothing pending.
    void write_unchanged(std::string_view s) {
        if (s.size() >= min_splice_bytes) {
            splices_.push_back(Splice{out_.size(), s});
            spliced_ += s.size();
        } else {
            out_.append(s);
        }
    }
    // Takes back what was written after the first `n` bytes.
    void truncate(std::size_t n) {
        const std::size_t written = out_.size() + spliced_;
        if (n >= written) {
            run_end_ = run_begin_ + (n - written);
            return;
        }
        run_begin_ = run_end_;
        while (!splices_.empty()) {
            const Splice last = splices_.back();
            const std::size_t start = last.at + spliced_ - last.bytes.size();
            if (n >= start + last.bytes.size()) {
                break;
            }
            spliced_ -= last.bytes.size();
            splices_.pop_back();
            if (n > start) {
                // What stays of it is written again.
                out_.resize(last.at);
                write_unchanged(last.bytes.substr(0, n - start));
                return;
            }
        }
        out_.resize(n - spliced_);
    }
    // Spliced bytes so far, and whether any of them lie at `n` or after it.
    std::size_t spliced() const { return spliced_; }
    bool spliced_after(std::size_t n) const {
        if (splices_.empty()) {
            return false;
        }
        const Splice& last = splices_.back();
        return last.at + spliced_ > n;
    }
    // Calls `f(position, bytes, spliced)` for the pieces of the written bytes
    // (nothing pending) that overlap [from, to), cut to that range, in order.
    template <class F>
    void for_each_piece(std::size_t from, std::size_t to, F&& f) const {
        std::size_t position = 0;  // of the current piece
        std::size_t owned = 0;     // offset in out_ of the next owned piece
        const auto visit = [&](std::string_view piece, bool spliced) {
            const std::size_t end = position + piece.size();
            if (!piece.empty() && end > from && position < to) {
                const std::size_t skip = from > position ? from - position : 0;
                const std::size_t keep = std::min(end, to) - position - skip;
                f(position + skip, piece.substr(skip, keep), spliced);
            }
            position = end;
        };
        for (const Splice& s : splices_) {
            if (position >= to) {
                return;
            }
            visit(std::string_view(out_).substr(owned, s.at - owned), false);
            visit(s.bytes, true);
            owned = s.at;
        }
        if (position < to) {
            visit(std::string_view(out_).substr(owned), false);
        }
    }

  private:
    std::string& out_;
    std::vector<Splice>& splices_;
    std::size_t spliced_ = 0;  // bytes in splices_
    const char* run_begin_;    // [run_begin_, run_end_): text written but not copied yet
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

// A piece of an object's text: written bytes (copied aside) or spliced ones.
struct Piece {
    std::size_t at;  // position in the answer
    std::string_view bytes;
    bool spliced;
};

// Per-thread scratch reused by every answer, so a small answer allocates
// nothing but its output.
struct Workspace {
    std::vector<Unit> units;  // the members of every open object, innermost last
    std::vector<std::size_t> order;
    std::vector<std::size_t> kept;
    std::string keys;           // decoded keys that had escapes
    std::string decoded;        // a string value that had escapes
    std::string moved;          // members being moved into place
    std::vector<Piece> pieces;  // of an object being rewritten, see rewrite_members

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
    if (pieces.capacity() * sizeof(Piece) > workspace_keep_bytes) {
        std::vector<Piece>().swap(pieces);
    }
}

inline void move_members(std::string& out, Workspace& work, std::size_t shift, std::size_t begin) {
    // Every splice lies before the object: its bytes are in `out`, `shift`
    // positions before where they count.
    const auto& units = work.units;
    std::string& moved = work.moved;
    moved.clear();
    std::size_t pos = begin;
    for (const std::size_t i : work.kept) {
        const Unit& u = units[i];
        if (u.begin != pos) {
            moved.append(out, u.begin - shift, u.end - u.begin);
        }
        pos += u.end - u.begin + 1;
    }
    const std::size_t end = pos - 1;
    pos = begin;
    std::size_t from = 0;
    for (const std::size_t i : work.kept) {
        const Unit& u = units[i];
        const std::size_t length = u.end - u.begin;
        if (u.begin != pos) {
            std::memcpy(out.data() + pos - shift, moved.data() + from, length);
            from += length;
        }
        pos += length;
        if (pos < end) {
            out[pos++ - shift] = ',';
        }
    }
    out.resize(end - shift);
}

inline void rewrite_members(Output& output, Workspace& work, std::size_t begin) {
    // The object holds spliced bytes: its pieces are taken out and written
    // back member by member, spliced pieces uncopied.
    const auto& units = work.units;
    const std::size_t end = output.size();
    std::size_t owned = 0;
    output.for_each_piece(begin, end, [&](std::size_t, std::string_view piece, bool spliced) {
        owned += spliced ? 0 : piece.size();
    });
    std::string& moved = work.moved;
    moved.clear();
    moved.reserve(owned);  // the views below stay valid
    auto& pieces = work.pieces;
    pieces.clear();
    output.for_each_piece(begin, end, [&](std::size_t at, std::string_view piece, bool spliced) {
        if (!spliced) {
            moved.append(piece);
            piece = std::string_view(moved).substr(moved.size() - piece.size());
        }
        pieces.push_back(Piece{at, piece, spliced});
    });
    output.truncate(begin);
    bool first = true;
    for (const std::size_t i : work.kept) {
        const Unit& u = units[i];
        if (!first) {
            output.write(",");
        }
        first = false;
        auto it = std::upper_bound(pieces.begin(), pieces.end(), u.begin,
                                   [](std::size_t at, const Piece& p) { return at < p.at; });
        if (it != pieces.begin()) {
            --it;
        }
        for (; it != pieces.end() && it->at < u.end; ++it) {
            const std::size_t skip = u.begin > it->at ? u.begin - it->at : 0;
            const std::size_t keep = std::min(it->at + it->bytes.size(), u.end) - it->at - skip;
            const std::string_view part = it->bytes.substr(skip, keep);
            if (it->spliced) {
                output.write_unchanged(part);
            } else {
                output.flushed().append(part);
            }
        }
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
    output.flush();
    if (output.spliced_after(units[base].begin)) {
        rewrite_members(output, work, units[base].begin);
    } else {
        move_members(output.flushed(), work, output.spliced(), units[base].begin);
    }
}

}  // namespace vesk::proxy::answer_output
