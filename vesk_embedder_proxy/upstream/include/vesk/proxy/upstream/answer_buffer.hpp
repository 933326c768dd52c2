#pragma once
// The bytes of an upstream answer as they are read. Unlike a string, growing
// it does not zero the new room. A small buffer comes from the C allocator; one
// of `large_block_min_bytes` or more is a mapping from the process's
// large-block cache, grown by remapping its pages (no copy, and never the old
// and the new buffer alive at once) and given back to the cache when the
// buffer is destroyed, so that the next large answer, on any thread, reuses
// its pages. The cache is bounded: what it keeps free stays within the room
// the memory budget leaves.
#include "vesk/proxy/upstream/large_block_cache.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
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
        : bytes_(std::exchange(other.bytes_, nullptr)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)),
          large_(std::exchange(other.large_, false)) {}
    AnswerBuffer& operator=(AnswerBuffer&& other) noexcept {
        if (this != &other) {
            release();
            bytes_ = std::exchange(other.bytes_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
            size_ = std::exchange(other.size_, 0);
            large_ = std::exchange(other.large_, false);
        }
        return *this;
    }
    ~AnswerBuffer() { release(); }

    // Makes the buffer `n` bytes long. The first size() bytes stay; bytes
    // beyond them hold whatever the memory held. Growing allocates `n` (a
    // large buffer in whole pages): the reader chooses how it grows
    // (doubling, an announced size, the answer limit), so what it allocates
    // is what it has accounted for. Throws std::bad_alloc when the memory is
    // not there.
    void resize(std::size_t n) {
        if (n > capacity_)
            grow(n);
        size_ = n;
    }

    char* data() noexcept { return bytes_; }
    const char* data() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }
    std::string_view view() const noexcept { return {data(), size_}; }

  private:
    void grow(std::size_t n) {
        if (large_) {
            const LargeBlock grown = remap_large_block({bytes_, capacity_}, n);
            if (grown.data == nullptr)
                throw std::bad_alloc();
            bytes_ = grown.data;
            capacity_ = grown.capacity;
        } else if (n < large_block_min_bytes) {
            void* grown = std::realloc(bytes_, n);
            if (grown == nullptr)
                throw std::bad_alloc();
            bytes_ = static_cast<char*>(grown);
            capacity_ = n;
        } else {
            // From small to large: what is copied is below the large size.
            const LargeBlock block = large_block_cache().take(n);
            if (block.data == nullptr)
                throw std::bad_alloc();
            if (size_ != 0)
                std::memcpy(block.data, bytes_, size_);
            std::free(bytes_);
            bytes_ = block.data;
            capacity_ = block.capacity;
            large_ = true;
        }
    }
    void release() noexcept {
        if (large_)
            large_block_cache().give({bytes_, capacity_});
        else
            std::free(bytes_);
    }

    char* bytes_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool large_ = false;  // a block of the large-block cache, not the C allocator's
};

}  // namespace vesk::proxy
