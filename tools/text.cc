// Text the nordaio tool prints: names and error lines escaped so that no
// byte of a name can move the cursor, reorder the line or hide a PIN, and
// JSON strings that are always valid UTF-8 (see text.h).
#include "tools/text.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

namespace nordaio_tool {
namespace {

// The length of the well-formed UTF-8 sequence at s[i] (2 to 4) and its
// code point; 0 when the bytes there are no such sequence (an ASCII byte
// gives 0 too: it is handled by itself).
size_t Utf8Sequence(const std::string &s, size_t i, unsigned *cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned v, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
  if (v < min || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  *cp = v;
  return n;
}

// Code points that are shown escaped although they are valid: the C1
// controls and the bidirectional embeddings, overrides and isolates, which
// could reorder what a terminal shows.
bool Hidden(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendHex(std::string *out, const char *format, unsigned v) {
  char buf[16];
  snprintf(buf, sizeof(buf), format, v);
  *out += buf;
}

bool StartsNoCase(const std::string &s, size_t at, const char *word) {
  size_t n = strlen(word);
  if (at + n > s.size()) return false;
  for (size_t k = 0; k < n; ++k) {
    if (tolower(static_cast<unsigned char>(s[at + k])) != word[k]) return false;
  }
  return true;
}

}  // namespace

std::string HidePin(const std::string &s) {
  static const char kAttr[] = "pin-value=";
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (StartsNoCase(s, i, kAttr)) {
      out.append(s, i, sizeof(kAttr) - 1);
      i += sizeof(kAttr) - 1;
      // The value ends where a URI attribute or query ends, or with the
      // text (a quote closes the quoted path it stands in).
      while (i < s.size() && s[i] != ';' && s[i] != '&' && s[i] != '?' && s[i] != '\'' && s[i] != '\n') ++i;
      out += "(hidden)";
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::string Escape(const std::string &text) {
  const std::string s = HidePin(text);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(&out, "\\%03o", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      AppendHex(&out, "\\x%02x", c);  // a byte that is no UTF-8
      ++i;
    } else if (Hidden(cp)) {
      AppendHex(&out, "\\u%04x", cp);
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

std::string SlashPath(const std::string &path) {
  std::string s = path;
  for (char &c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

std::string Shown(const std::string &path) { return Escape(SlashPath(path)); }

std::string Quote(const std::string &path) { return "'" + Shown(path) + "'"; }

std::string JsonString(const std::string &text) {
  const std::string s = HidePin(text);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7F) {
        AppendHex(&out, "\\u%04x", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) {
      // A byte that is no UTF-8 becomes the four characters \xHH (an
      // escaped backslash in JSON). Paths are printed with '/' only, so a
      // backslash in a path never stands for itself.
      AppendHex(&out, "\\\\x%02x", c);
      ++i;
    } else if (Hidden(cp)) {
      AppendHex(&out, "\\u%04x", cp);
      i += n;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out + "\"";
}

bool ValidUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    unsigned cp = 0;
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace nordaio_tool
