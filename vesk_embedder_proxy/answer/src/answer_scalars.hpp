#pragma once
// The scalars of the text path (answer_fast.cpp): literals, numbers, strings
// and keys, read by the reader's rules and written as the writer writes them.
// answer_fast.cpp is its only user; it is apart so that the pass stays short.
#include "answer_fast.hpp"
#include "vesk/core/json.hpp"
#include "vesk/proxy/numbers/number_text.hpp"

#include "answer_output.hpp"
#include "answer_text.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::proxy::answer_scalars {

using answer_output::Output;
using answer_output::Unit;
using answer_output::Workspace;
using answer_text::skip_plain;

// The cursor over the answer text, the output, and the scalars; the text
// path's containers build on it.
class ScalarWriter {
  protected:
    ScalarWriter(std::string_view text, std::string_view prefix, SplicedText& out, Workspace& work)
        : p_(text.data()),
          end_(text.data() + text.size()),
          out_(out, text.data()),
          prefix_(prefix),
          work_(work) {}

    // -- output -------------------------------------------------------------
    std::size_t size() const { return out_.size(); }
    void flush() { out_.flush(); }
    void copy(const char* first, const char* last) { out_.copy(first, last); }
    void write(std::string_view s) { out_.write(s); }
    void truncate(std::size_t n) { out_.truncate(n); }
    void arrange(std::size_t base) { answer_output::arrange(out_, work_, base); }
    std::string_view key_of(const Unit& u) const { return work_.key_of(u); }

    // -- input --------------------------------------------------------------
    void skip_space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    bool at(char c) const { return p_ != end_ && *p_ == c; }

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
        json::write_double(d, out_.flushed());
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
        p_ = p;
        std::string_view s = decoded;
        const bool strips = strip && s.starts_with(prefix_);
        if (stripped != nullptr) {
            *stripped = strips;
        }
        if (strips) {
            s.remove_prefix(prefix_.size());
        }
        json::write_string(s, out_.flushed());
        return true;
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
        p_ = p;
        k.view = std::string_view(work_.keys).substr(offset);
        k.quote = nullptr;
        unit.key = nullptr;
        unit.key_offset = offset;
        unit.key_size = k.view.size();
        return true;
    }

    const char* p_;
    const char* const end_;
    Output out_;
    const std::string_view prefix_;
    Workspace& work_;
};

}  // namespace vesk::proxy::answer_scalars
