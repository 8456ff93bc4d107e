// The eToken R2 back-end's paths: the normalised form, the readers a path
// selects and the identifier chain handed to the library (see bss_et.h).
#include <stdio.h>
#include <string.h>

#include "crypto/bio/bss_et.h"
#include "crypto/cadb/cadb.h"
#include "crypto/internal.h"

using nordaio::PrefixEqualsNoCase;

namespace {

// First occurrence of the two characters `a` `b` in s, or NULL.
const char *FindPair(const char *s, char a, char b) {
  // s[1] is read only while s[0] is not the terminator, so it is at most the terminating zero and
  // never past the string.
  for (; *s != '\0'; ++s)
    if (s[0] == a && s[1] == b) return s;
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

char *ETR2_normalize_path(char *out, const char *path) {
  if (out == nullptr || path == nullptr) return nullptr;
  size_t len = nordaio::BoundedLength(path, CADB_PATH_MAX);
  // BoundedLength stops counting at CADB_PATH_MAX, so reaching that bound means the path is too
  // long.
  if (len >= CADB_PATH_MAX) return nullptr;
  char copy[CADB_PATH_BUF];
  memcpy(copy, path, len);
  copy[len] = '\0';
  if (PrefixEqualsNoCase(copy, "eTR2")) {
    // A backslash separator is looked for before a slash.
    const char *pair = FindPair(copy, ':', '\\');
    if (pair == nullptr) pair = FindPair(copy, ':', '/');
    if (pair != nullptr && !PrefixEqualsNoCase(pair + 2, "3f00")) {
      // The cut keeps "eTR2", the reader part and the separator pair. For example,
      // "eTR2:\aaaa\a001" gives cut 6 and rest "aaaa\a001", which becomes
      // "eTR2:\3f00\e007\aaaa\a001".
      size_t cut = static_cast<size_t>(pair - copy) + 2;
      const char *rest = path + cut;
      char result[CADB_PATH_BUF];
      int n = snprintf(result, sizeof(result), "%.*s3f00\\e007%s%s", static_cast<int>(cut), copy,
                       rest[0] != '\0' ? "\\" : "", rest);
      // snprintf answers the untruncated length, so a normalised form longer than CADB_PATH_MAX is
      // caught here rather than cut short.
      if (n < 0 || n > CADB_PATH_MAX) return nullptr;
      memcpy(out, result, static_cast<size_t>(n) + 1);
      return out;
    }
  }
  memcpy(out, copy, len + 1);
  return out;
}

int ETR2_reader_name(const char *normalized, int index, char *name) {
  if (normalized == nullptr || name == nullptr) return 0;
  // The default name is written first and stays unless a digit or a named reader replaces it. For
  // example, index 3 gives "AKS ifdh 3".
  snprintf(name, ETR2_READER_NAME_MAX + 1, "%s%i", ETR2_READER_PREFIX, index);
  if (!PrefixEqualsNoCase(normalized, "eTR2")) return ETR2_READERS;
  const char *p = normalized + 4;
  while (*p == ' ') ++p;
  if (IsDigit(*p)) {
    snprintf(name, ETR2_READER_NAME_MAX + 1, "%s%c", ETR2_READER_PREFIX, *p);
    return 1;
  }
  if (*p == '/' || *p == '\\') {
    const char *start = p + 1;
    const char *colon = FindPair(start, ':', '/');
    if (colon == nullptr) colon = FindPair(start, ':', '\\');
    if (colon != nullptr) {
      size_t n = static_cast<size_t>(colon - start);
      // A longer name is cut to ETR2_READER_NAME_MAX characters. Without a ":/" or ":\" the
      // default name stays.
      if (n > ETR2_READER_NAME_MAX) n = ETR2_READER_NAME_MAX;
      memcpy(name, start, n);
      name[n] = '\0';
    }
  }
  return ETR2_READERS;
}

// The chain starts after the first ':' and drops every separator. For example,
// "eTR2:\3f00\e007\aaaa\a001" gives "3f00e007aaaaa001".
char *ETR2_token_path(const char *normalized) {
  if (normalized == nullptr) return nullptr;
  const char *colon = strchr(normalized, ':');
  const char *p = colon != nullptr ? colon + 1 : normalized;
  size_t len = strlen(p);
  char *out = static_cast<char *>(LIB_malloc(len + 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (; *p != '\0'; ++p)
    if (*p != '\\' && *p != '/') out[n++] = *p;
  out[n] = '\0';
  return out;
}

