/*
 * Stateless arithmetic and text procedures with C linkage, the text ones working in the caller's
 * zero-terminated buffers.
 */
#include "QlbTestExtLib.h"

extern "C" {

double QxScale(double x, double factor) { return x * factor + 0.25; }

// Multiplied unsigned so that a large product wraps; signed overflow would be undefined.
int32_t QxMix32(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * 31u) ^ b; }

int64_t QxMix64(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * 1000003u) ^ b; }

int32_t QxWideHash(const char16_t* text) {
  uint32_t hash = 0;
  // Weights start at 1, so order counts: "ab" gives 97 + 2 * 98 = 293, "ba" 292.
  for (uint32_t i = 0; text[i] != 0; ++i) hash += (i + 1) * text[i];
  return static_cast<int32_t>(hash);
}

int32_t QxAnsiHash(const char* text) {
  uint32_t hash = 0;
  // Without the cast, bytes above 127 would count as negative where char is signed.
  for (uint32_t i = 0; text[i] != 0; ++i) hash += (i + 1) * static_cast<unsigned char>(text[i]);
  return static_cast<int32_t>(hash);
}

void QxShout(char* text) {
  int i = 0;
  for (; text[i] != 0; ++i) {
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
  }
  // Overwrites the terminator, so the buffer needs room for one char beyond it.
  text[i] = '!';
  text[i + 1] = 0;
}

void QxReverseWide(char16_t* text) {
  int n = 0;
  while (text[n] != 0) ++n;
  for (int i = 0, j = n - 1; i < j; ++i, --j) {
    const char16_t c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

// The buffer must hold at least length + 1 chars.
void QxCut(char* text, int32_t length) { text[length] = 0; }

void QxTwiceRef(double* x) { *x *= 2; }

void QxAddRef64(int64_t* x, int64_t delta) { *x += delta; }
}
