#pragma once
// The bytes of an upstream answer as they are read. Unlike a string, growing
// it does not zero the new room, and its memory is kept for the thread's next
// answer (up to `max_kept_bytes`): a large answer then costs neither a memset
// nor fresh pages from the kernel on every request.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace vesk::proxy {

class AnswerBuffer {
  public:
    // Memory larger than this is given back to the allocator, not kept.
    static constexpr std::size_t max_kept_bytes = 4 * 1024 * 1024;

    AnswerBuffer() = default;
    AnswerBuffer(const AnswerBuffer&) = delete;
    AnswerBuffer& operator=(const AnswerBuffer&) = delete;
    AnswerBuffer(AnswerBuffer&& other) noexcept
        : memory_(std::exchange(other.memory_, {})), size_(std::exchange(other.size_, 0)) {}
    AnswerBuffer& operator=(AnswerBuffer&& other) noexcept {
        if (this != &other) {
            keep_for_later();
            memory_ = std::exchange(other.memory_, {});
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~AnswerBuffer() { keep_for_later(); }

    // Makes the buffer `n` bytes long. The first size() bytes stay; bytes
    // beyond them hold whatever the memory held. Growing allocates exactly
    // `n`: the reader chooses how it grows (doubling, an announced size, the
    // answer limit), so what it allocates is what it has accounted for.
    void resize(std::size_t n) {
        if (n > memory_.capacity) {
            Memory& kept = spare();
            Memory grown =
                memory_.capacity == 0 && kept.capacity >= n ? std::exchange(kept, {}) : allocate(n);
            if (size_ != 0) {
                std::memcpy(grown.bytes.get(), memory_.bytes.get(), size_);
            }
            memory_ = std::move(grown);
        }
        size_ = n;
    }

    char* data() noexcept { return memory_.bytes.get(); }
    const char* data() const noexcept { return memory_.bytes.get(); }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data(), size_}; }

  private:
    struct Memory {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
    };

    static Memory allocate(std::size_t capacity) {
        // new char[] leaves the bytes uninitialised, which is the point.
        return Memory{std::unique_ptr<char[]>(new char[capacity]), capacity};
    }
    // The memory kept by this thread for its next answer.
    static Memory& spare() {
        thread_local Memory memory;
        return memory;
    }
    void keep_for_later() noexcept {
        Memory& kept = spare();
        if (memory_.capacity <= max_kept_bytes && memory_.capacity > kept.capacity) {
            kept = std::move(memory_);
        }
        memory_ = {};
        size_ = 0;
    }

    Memory memory_;
    std::size_t size_ = 0;
};

}  // namespace vesk::proxy
