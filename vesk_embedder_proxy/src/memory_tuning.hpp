#pragma once
// How the daemon's allocator treats large blocks and the memory it keeps.

#include <chrono>

namespace vesk::proxy {

// How often the free pages inside the allocator's arenas go back to the
// kernel. Rare enough that a page given back and needed again costs nothing
// measurable; often enough that resident memory follows what is in use.
inline constexpr std::chrono::seconds freed_memory_return_interval{10};

// By default the C allocator maps blocks from 128 KiB up fresh from the
// kernel and trims freed memory back to it, so each request pays for page
// faults and zeroed pages again; this keeps blocks up to `large_block_bytes`
// (1 MiB) inside the allocator's arenas and keeps up to `kept_free_bytes` of
// freed memory per arena for the next requests. The answer buffers, the largest
// blocks, do not come from here but from the process's large-block cache,
// which every thread shares. Called once at start-up, before any thread but
// the main one allocates.
void keep_freed_memory_for_reuse();

// Gives the whole free pages inside every arena back to the kernel; the
// address space stays with the allocator, so reusing it costs a page fault.
// With one arena per worker thread, freed blocks are scattered over many
// arenas and reused at shifting offsets: without this, the pages they touched
// stay resident for good and the resident size creeps up long after the
// memory in use has levelled off. Called every `freed_memory_return_interval`.
void return_freed_memory();

}  // namespace vesk::proxy
