// The ways of FindBytePair for the backends that run on a C library, each
// callable by itself, so that a test can hold every one against the others
// whichever the machine would choose.
#ifndef QVUPGRADE_PLATFORM_COMMON_FIND_BYTE_PAIR_H
#define QVUPGRADE_PLATFORM_COMMON_FIND_BYTE_PAIR_H

#include <stdint.h>

namespace byte_pair {

// Hunts for the byte with memchr; each one found is looked at with the byte
// that shares its pair.
uint32_t ByMemchr(const uint8_t* data, uint32_t length, uint8_t ch);

// Vector compares of eight 16-bit lanes.
uint32_t ByLanes16(const uint8_t* data, uint32_t length, uint8_t ch);

// Whether this processor compares sixteen 16-bit lanes at once (AVX2 on
// x86-64); ByLanes32 may be called only then. Elsewhere ByLanes32 is
// ByLanes16.
bool HasLanes32();
uint32_t ByLanes32(const uint8_t* data, uint32_t length, uint8_t ch);

}  // namespace byte_pair

#endif  // QVUPGRADE_PLATFORM_COMMON_FIND_BYTE_PAIR_H
