// Zeroing of long memory runs that the next run writes again before it reads them.
#pragma once

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nyra::sim {

// Zeroes `bytes` bytes from `p`. Runs of at least 4 KB take streaming stores, which write the
// bytes without reading their lines first: what a restart zeroes is written again by the next
// run before it is read again, most of it. Shorter runs, and the unaligned head and the tail of
// a long one, take memset.
inline void ZeroBytes(void* p, std::size_t bytes) {
#if defined(__x86_64__)
  constexpr std::size_t kStreamed = 4096;
  if (bytes >= kStreamed) {
    auto* at = static_cast<std::uint8_t*>(p);
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(at) % 16) % 16;
    std::memset(at, 0, head);
    std::uint8_t* const end = at + bytes;
    const __m128i zero = _mm_setzero_si128();
    for (at += head; at + 16 <= end; at += 16) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(at), zero);
    }
    std::memset(at, 0, static_cast<std::size_t>(end - at));
    _mm_sfence();
    return;
  }
#endif
  std::memset(p, 0, bytes);
}

}  // namespace nyra::sim
