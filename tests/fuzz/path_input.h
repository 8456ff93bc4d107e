// Helpers of the token path fuzz targets.
//
// Input of those targets: a control byte, then the path up
// to its first NUL. With bit 7 of the control byte the path is stretched to
// 240 + (low six bits) characters, so that short inputs reach the edges of
// the path buffers; bit 6 puts the filler in front of the first ':' (the
// reader part, `front` repeated), otherwise at the end (`tail` cycled).
#ifndef NORDAIO_TESTS_FUZZ_PATH_INPUT_H
#define NORDAIO_TESTS_FUZZ_PATH_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

inline bool StretchedPath(const uint8_t *data, size_t size, char front, const char *tail, std::string *out) {
  if (size == 0) return false;
  uint8_t control = data[0];
  std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
  in = in.substr(0, strnlen(in.c_str(), in.size()));
  if (control & 0x80) {
    size_t target = 240 + (control & 0x3f);
    if (in.size() < target) {
      size_t colon = in.find(':');
      bool in_front = (control & 0x40) && colon != std::string::npos;
      size_t cycle = strlen(tail);
      std::string filler;
      for (size_t i = 0; filler.size() < target - in.size(); ++i) filler += in_front ? front : tail[i % cycle];
      in.insert(in_front ? colon : in.size(), filler);
    }
  }
  *out = in;
  return true;
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `prefix` stands at `at` in s, without regard to ASCII case.
inline bool StartsNoCase(const std::string &s, size_t at, const char *prefix) {
  size_t n = strlen(prefix);
  if (at > s.size() || s.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(s[at + i]) != Lower(prefix[i])) return false;
  return true;
}

#endif  // NORDAIO_TESTS_FUZZ_PATH_INPUT_H
