// libFuzzer target over the nordaio tool's escaping and JSON strings
// (tools/text.cc): any bytes as a name.
//
// UTF-8 is judged here by a decoder of this file's own (RFC 3629: no
// overlong forms, no surrogates, nothing past U+10FFFF), not by the
// tool's. Checked on every input:
// - the escaped text (Escape, Shown) is valid UTF-8 and holds no ASCII
//   control, no C1 control and no bidirectional embedding, override or
//   isolate, and no text that followed "pin-value=";
// - the JSON string is valid UTF-8 and a strict JSON string literal (only
//   the escapes JSON defines, four hexadecimal digits after \u, a
//   surrogate escape only as a pair, no raw character below U+0020); it
//   holds none of the characters above raw (DEL, C1, bidi), and it decodes
//   to exactly the text with the PIN hidden and every byte that is no
//   UTF-8 written as the four characters \xHH.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "tools/text.h"

namespace {

[[noreturn]] void Fail(const char *what) {
  fprintf(stderr, "tool_text_fuzz: %s\n", what);
  abort();
}

// The length of the well-formed UTF-8 sequence at s[i] and its code point;
// 0 when the bytes there are none.
size_t Sequence(const std::string &s, size_t i, unsigned *cp) {
  const unsigned char *b = reinterpret_cast<const unsigned char *>(s.data()) + i;
  size_t left = s.size() - i;
  if (b[0] < 0x80) {
    *cp = b[0];
    return 1;
  }
  // Table 3-7 of the Unicode standard: the second byte's range depends on
  // the first.
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    n = 2;
  } else if (b[0] == 0xE0) {
    n = 3, lo = 0xA0;
  } else if (b[0] == 0xED) {
    n = 3, hi = 0x9F;
  } else if (b[0] >= 0xE1 && b[0] <= 0xEF) {
    n = 3;
  } else if (b[0] == 0xF0) {
    n = 4, lo = 0x90;
  } else if (b[0] == 0xF4) {
    n = 4, hi = 0x8F;
  } else if (b[0] >= 0xF1 && b[0] <= 0xF3) {
    n = 4;
  } else {
    return 0;
  }
  if (left < n || b[1] < lo || b[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b[k] < 0x80 || b[k] > 0xBF) return 0;
  unsigned v = b[0] & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) v = (v << 6) | (b[k] & 0x3F);
  *cp = v;
  return n;
}

bool Utf8(const std::string &s) {
  unsigned cp;
  for (size_t i = 0, n; i < s.size(); i += n)
    if ((n = Sequence(s, i, &cp)) == 0) return false;
  return true;
}

bool Hidden(unsigned cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

void AppendUtf8(std::string *out, unsigned v) {
  if (v < 0x80) {
    *out += static_cast<char>(v);
  } else if (v < 0x800) {
    *out += static_cast<char>(0xC0 | (v >> 6));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    *out += static_cast<char>(0xE0 | (v >> 12));
    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (v >> 18));
    *out += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (v & 0x3F));
  }
}

void CheckShown(const std::string &shown) {
  if (!Utf8(shown)) Fail("escaped text is no UTF-8");
  unsigned cp;
  for (size_t i = 0, n; i < shown.size(); i += n) {
    n = Sequence(shown, i, &cp);
    if (Hidden(cp)) Fail("escaped text holds a control or bidi character");
  }
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hexadecimal digits at j[i]; -1 when they are not.
long Hex4(const std::string &j, size_t i) {
  if (i + 4 > j.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int d = Hex(j[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Decodes a JSON string literal by the grammar of RFC 8259; false when it
// is none (or a \u escape names a lone surrogate).
bool JsonDecode(const std::string &j, std::string *out) {
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') return false;
  size_t end = j.size() - 1;
  for (size_t i = 1; i < end;) {
    unsigned char c = static_cast<unsigned char>(j[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      *out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (i + 1 >= end) return false;
    char e = j[i + 1];
    i += 2;
    switch (e) {
      case '"': *out += '"'; break;
      case '\\': *out += '\\'; break;
      case '/': *out += '/'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'u': {
        long v = i + 4 <= end ? Hex4(j, i) : -1;
        if (v < 0) return false;
        i += 4;
        if (v >= 0xDC00 && v <= 0xDFFF) return false;
        if (v >= 0xD800 && v <= 0xDBFF) {
          long lo = i + 6 <= end && j[i] == '\\' && j[i + 1] == 'u' ? Hex4(j, i + 2) : -1;
          if (lo < 0xDC00 || lo > 0xDFFF) return false;
          i += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, static_cast<unsigned>(v));
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// What the JSON string must decode to: the text with every byte that is
// no UTF-8 written as \xHH.
std::string ModelJsonText(const std::string &s) {
  std::string out;
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = Sequence(s, i, &cp);
    if (n == 0) {
      char b[8];
      snprintf(b, sizeof(b), "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string in(reinterpret_cast<const char *>(data), size);
  CheckShown(nordaio_tool::Escape(in));
  CheckShown(nordaio_tool::Shown(in));
  std::string hidden = nordaio_tool::HidePin(in);
  // Nothing that followed "pin-value=" up to the end of its value survives.
  for (size_t at = 0; (at = hidden.find("pin-value=", at)) != std::string::npos; ++at) {
    if (hidden.compare(at + 10, 8, "(hidden)") != 0) Fail("a PIN value survived");
  }
  if (nordaio_tool::ValidUtf8(in) != Utf8(in)) Fail("the tool's UTF-8 judgement differs from RFC 3629");

  std::string json = nordaio_tool::JsonString(in);
  if (!Utf8(json)) Fail("JSON string is no UTF-8");
  unsigned cp;
  for (size_t i = 0, n; i < json.size(); i += n) {
    n = Sequence(json, i, &cp);
    if (Hidden(cp)) Fail("JSON string holds a raw control or bidi character");
  }
  std::string decoded;
  if (!JsonDecode(json, &decoded)) Fail("JSON string is no valid JSON string literal");
  if (decoded != ModelJsonText(hidden)) Fail("JSON string does not decode to the text it stands for");
  return 0;
}
