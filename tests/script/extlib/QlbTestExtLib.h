// Procedures of the shared library that the external-call tests declare and
// load from a folder; the tests also link it to call the same procedures
// directly.
#pragma once

#include <cstdint>

extern "C" {
double QxScale(double x, double factor);
int32_t QxMix32(int32_t a, int32_t b);
int64_t QxMix64(int64_t a, int64_t b);
// Sums of the code units weighted by position, up to the terminator.
int32_t QxWideHash(const char16_t* text);
int32_t QxAnsiHash(const char* text);
// In place: the letters a..z upper-cased, then "!" appended.
void QxShout(char* text);
// In place: the units reversed.
void QxReverseWide(char16_t* text);
// Ends the text after `length` characters.
void QxCut(char* text, int32_t length);
void QxTwiceRef(double* x);
void QxAddRef64(int64_t* x, int64_t delta);
}
