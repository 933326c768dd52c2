#pragma once
// How the daemon's allocator treats large blocks.

namespace vesk::proxy {

// Large answers (an embedding batch is megabytes) are allocated and freed on
// every request. By default the C allocator maps such blocks fresh from the
// kernel and trims freed memory back to it, so each request pays for page
// faults and zeroed pages again; this keeps blocks up to `large_block_bytes`
// inside the allocator's arenas and keeps up to `kept_free_bytes` of freed
// memory per arena for the next requests. Called once at daemon start-up.
void keep_freed_memory_for_reuse();

}  // namespace vesk::proxy
