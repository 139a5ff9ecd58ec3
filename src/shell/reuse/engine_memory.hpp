#pragma once

// The memory the web process reuses on the byte path from the program, behind one interface; what
// is kept and why is told beside each part:
//   - engine buffers made ahead, while the page is idle, in the sizes recent replies had, their
//     pages faulted in on threads of their own (spare_buffers.hpp, page_faulting.hpp);
//   - a fresh engine buffer of a megabyte or more gets its pages from several threads at once, and
//     smaller ones above 64 KiB in one call (page_faulting.hpp, prefault.hpp), before the copy;
//   - read-only mappings of the program's pooled reply buffers, kept from reply to reply
//     (pool_views.hpp);
//   - large replies the page has handed back for good, filled again by the next reply of their
//     size (given_back.hpp).
// Each was measured against a build without it (bench/ipc/compare.js) and kept for what it saves.
// The program's side is reply_memory.hpp. Main thread of the web process only.

#include <jsc/jsc.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace reuse {

// A new ArrayBuffer of the window `window` in `ctx` holding `size` bytes, filled by `fill` (false
// when it could not fill them): a large reply of the size the page has handed back, or a spare of
// the size made ahead for the window when there is one, else a fresh one given its pages first. Null when none could be
// had or filled. The engine keeps its array memory in a cage of its own and refuses buffers over memory from elsewhere,
// so the bytes are always copied into memory it allocated.
JSCValue* reply_buffer(JSCContext* ctx, std::uint64_t window, std::size_t size, const std::function<bool(void*)>& fill);

// A byte reply of `size` bytes went to the window `window` in `ctx`: sizes that come again get spares.
void replied(JSCContext* ctx, std::uint64_t window, std::size_t size);

// The page of the window `window` in `ctx` hands back a large reply it will not read again;
// anything but such a reply is ignored (false).
bool give_back(JSCContext* ctx, std::uint64_t window, JSCValue* buffer);

// A call of the page went to the program, or ended (answered, refused or dropped): handed-back
// replies are kept for the answers on their way.
void call_sent();
void call_ended();

// Every window's spares and handed-back replies are let go (the page navigated or went).
void forget_windows();

// The first `size` bytes of the program's pooled buffer `fd` (named `id` by the program), mapped
// and kept; null when it cannot be mapped (the caller reads the descriptor instead). Valid until
// the next call.
const void* pooled_view(int fd, std::uint64_t id, std::size_t size);

// The program's pooled buffers are no longer the ones mapped (its socket closed).
void forget_pooled_views();

}  // namespace reuse
