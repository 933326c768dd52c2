#pragma once
// The bytes of an upstream answer as they are read. Unlike a string, growing
// it does not zero the new room, and it grows in place where it can: a large
// buffer is its own mapping, which the allocator grows by remapping its pages
// (no copy, and never the old and the new buffer alive at once). Nothing is
// kept once it is destroyed: memory held beyond the answers in flight would
// be outside the memory budget.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace vesk::proxy {

class AnswerBuffer {
  public:
    AnswerBuffer() = default;
    AnswerBuffer(const AnswerBuffer&) = delete;
    AnswerBuffer& operator=(const AnswerBuffer&) = delete;
    AnswerBuffer(AnswerBuffer&& other) noexcept
        : bytes_(std::move(other.bytes_)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    AnswerBuffer& operator=(AnswerBuffer&& other) noexcept {
        if (this != &other) {
            bytes_ = std::move(other.bytes_);
            capacity_ = std::exchange(other.capacity_, 0);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // Makes the buffer `n` bytes long. The first size() bytes stay; bytes
    // beyond them hold whatever the memory held. Growing allocates exactly
    // `n`: the reader chooses how it grows (doubling, an announced size, the
    // answer limit), so what it allocates is what it has accounted for.
    // Throws std::bad_alloc when the memory is not there.
    void resize(std::size_t n) {
        if (n > capacity_) {
            void* grown = std::realloc(bytes_.get(), n);
            if (grown == nullptr)
                throw std::bad_alloc();
            (void)bytes_.release();  // realloc has taken or freed it
            bytes_.reset(static_cast<char*>(grown));
            capacity_ = n;
        }
        size_ = n;
    }

    char* data() noexcept { return bytes_.get(); }
    const char* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data(), size_}; }

  private:
    struct Free {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, Free> bytes_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

}  // namespace vesk::proxy
