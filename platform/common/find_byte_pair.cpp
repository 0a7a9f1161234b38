// FindBytePair for the backends that run on a C library (posix, windows and
// the test backend memory): vector compares where the compiler makes vector
// instructions of them, memchr where it does not.
//
// A pair at an even distance from the start is a 16-bit lane, so a vector
// compare of 16-bit lanes against the wanted pair tests 8 (SSE2, Advanced
// SIMD) or 16 (AVX2) pairs at once. The search goes through blocks of eight
// vectors with one test per block, and through the block that holds a pair
// and the short end a pair at a time.
#include "find_byte_pair.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "../platform.h"

namespace {

// The first pair in data[from, length), `from` even, a pair at a time.
uint32_t FindByPairs(const uint8_t* data, uint32_t from, uint32_t length, uint8_t ch) {
  for (uint32_t i = from; length - i >= 2; i += 2) {
    if (data[i] == ch && data[i + 1] == ch) return i;
  }
  return length;
}

constexpr uint32_t kVectorsPerBlock = 8;

// The block search with vectors of type V (16-bit lanes). The loads go
// through memcpy, so `data` needs no alignment; `aligned` promises that it
// is aligned to a vector, which lets the compiler fold every load into its
// compare.
template <typename V, bool aligned>
inline __attribute__((always_inline)) uint32_t FindByVectors(const uint8_t* data, uint32_t length,
                                                             uint8_t ch) {
  constexpr uint32_t kBlock = kVectorsPerBlock * sizeof(V);
  const uint8_t* base =
      aligned ? static_cast<const uint8_t*>(__builtin_assume_aligned(data, sizeof(V))) : data;
  const V wanted = V{} + static_cast<uint16_t>(ch * 0x0101u);
  uint32_t i = 0;
  for (; length - i >= kBlock; i += kBlock) {
    V found = V{};
    for (uint32_t k = 0; k < kVectorsPerBlock; ++k) {
      V lanes;
      memcpy(&lanes, base + i + k * sizeof(V), sizeof(V));
      found |= lanes == wanted;
    }
    uint64_t words[sizeof(V) / 8];
    memcpy(words, &found, sizeof words);
    uint64_t any = 0;
    for (uint64_t word : words) any |= word;
    if (any != 0) break;
  }
  return FindByPairs(data, i, length, ch);
}

typedef uint16_t Lanes16 __attribute__((vector_size(16)));

template <typename V>
inline __attribute__((always_inline)) uint32_t FindByVectorsAnyAlignment(const uint8_t* data,
                                                                         uint32_t length,
                                                                         uint8_t ch) {
  if (reinterpret_cast<uintptr_t>(data) % sizeof(V) == 0) {
    return FindByVectors<V, true>(data, length, ch);
  }
  return FindByVectors<V, false>(data, length, ch);
}

// Whether the compiler makes a compare of eight 16-bit lanes one vector
// instruction on the machine it builds for: SSE2 (every x86-64, 32-bit x86
// built with -msse2), Advanced SIMD (every AArch64, 32-bit ARM built with
// NEON), the vector facility of s390x (built with -march=z13 or later).
// Elsewhere, as on 32-bit x86 at -march=i686 and on s390x at Debian's
// default -march=z196, it spells the lanes out one at a time, and memchr,
// which the C library writes for the machine, does better.
#if defined(__SSE2__) || defined(__ARM_NEON) || defined(__VX__)
constexpr bool kNativeLanes16 = true;
#else
constexpr bool kNativeLanes16 = false;
#endif

#if defined(__x86_64__)
typedef uint16_t Lanes32 __attribute__((vector_size(32)));

enum class Avx2 : uint8_t { kUnknown, kPresent, kAbsent };
Avx2 HasAvx2 = Avx2::kUnknown;
#endif

}  // namespace

namespace byte_pair {

uint32_t ByMemchr(const uint8_t* data, uint32_t length, uint8_t ch) {
  uint32_t from = 0;
  while (length - from >= 2) {
    const void* next = memchr(data + from, ch, length - from);
    if (next == nullptr) break;
    const uint32_t pair = static_cast<uint32_t>(static_cast<const uint8_t*>(next) - data) & ~1u;
    if (length - pair < 2) break;  // the lone last byte
    if (data[pair] == ch && data[pair + 1] == ch) return pair;
    from = pair + 2;
  }
  return length;
}

uint32_t ByLanes16(const uint8_t* data, uint32_t length, uint8_t ch) {
  return FindByVectorsAnyAlignment<Lanes16>(data, length, ch);
}

#if defined(__x86_64__)

bool HasLanes32() {
  if (HasAvx2 == Avx2::kUnknown) {
    __builtin_cpu_init();
    HasAvx2 = __builtin_cpu_supports("avx2") ? Avx2::kPresent : Avx2::kAbsent;
  }
  return HasAvx2 == Avx2::kPresent;
}

__attribute__((target("avx2"))) uint32_t ByLanes32(const uint8_t* data, uint32_t length,
                                                   uint8_t ch) {
  return FindByVectorsAnyAlignment<Lanes32>(data, length, ch);
}

#else

bool HasLanes32() { return false; }

uint32_t ByLanes32(const uint8_t* data, uint32_t length, uint8_t ch) {
  return ByLanes16(data, length, ch);
}

#endif

}  // namespace byte_pair

// AVX2 where the processor has it (chosen at the first call); otherwise
// 16-byte vectors where they are vector instructions, else memchr.
uint32_t FindBytePair(const uint8_t* data, uint32_t length, uint8_t ch) {
  if (byte_pair::HasLanes32()) return byte_pair::ByLanes32(data, length, ch);
  if (kNativeLanes16) return byte_pair::ByLanes16(data, length, ch);
  return byte_pair::ByMemchr(data, length, ch);
}
