// libFuzzer target over the text lines of the error queue: codes with and
// without names, attached texts built from several pieces, the ring's
// overflow, and both ways out (the collected text and a C stream).
//
// Input: records separated by NUL bytes. A record is three bytes of code
// (library; function less 100, so that named and unnamed ones come up;
// reason), one byte of options, then the text to attach, cut into pieces
// at each 0x01 byte.
// Checked on every input: one line per kept error (the newest 15), oldest
// first; each line is the thread id, the code's text, the source file and
// line, and the attached text with its control characters written as
// \xHH; no control character but the final newline appears in a line.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/bio/bio.h"
#include "crypto/buffer/buffer.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "crypto/nordaio/lib.h"

void ETOKEN_add_error_strings();
void RTSDK_add_error_strings();
void CADB_add_error_strings();

namespace {

struct Record {
  ERR_CODE code;
  bool has_file;
  bool attach;
  std::string text;  // as the line must show it
};

[[noreturn]] void Fault(const char *what, const std::string &detail) {
  fprintf(stderr, "errline_fuzz: %s\n%s\n", what, detail.c_str());
  abort();
}

std::string Escaped(const std::string &s) {
  std::string out;
  char hex[8];
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ReadStream(FILE *f) {
  std::string s;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The name tables, loaded as an attach loads them (the library itself is
  // not attached: no crypto library or vendor module is needed).
  BIO_add_error_strings();
  ETOKEN_add_error_strings();
  RTSDK_add_error_strings();
  CADB_add_error_strings();
  BUF_add_error_strings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  ERR_clear_queue();
  std::vector<Record> pushed;
  bool to_stream = false;
  size_t pos = 0;
  while (pos < size && pushed.size() < 40) {
    size_t end = pos;
    while (end < size && data[end] != 0) ++end;
    const uint8_t *r = data + pos;
    size_t n = end - pos;
    pos = end + 1;
    if (n < 4) continue;
    Record rec;
    rec.code = ERR_PACK(r[0], r[1] + 100, r[2]);
    const uint8_t opt = r[3];
    rec.has_file = (opt & 1) != 0;
    rec.attach = (opt & 2) != 0;
    to_stream = (opt & 4) != 0;
    ERR_push_error(static_cast<int>(ERR_GET_LIB(rec.code)), static_cast<int>(ERR_GET_FUNC(rec.code)),
                   static_cast<int>(ERR_GET_REASON(rec.code)), rec.has_file ? "crypto/fuzz/src" : nullptr,
                   static_cast<int>(pushed.size()) + 1);
    if (rec.attach) {
      // Up to four pieces, with NULL pieces between them when bit 3 says.
      std::vector<std::string> pieces(1);
      for (size_t i = 4; i < n; ++i) {
        if (r[i] == 1 && pieces.size() < 4)
          pieces.emplace_back();
        else
          pieces.back() += static_cast<char>(r[i]);
      }
      while (pieces.size() < 4) pieces.emplace_back();
      const char *a[4];
      for (int i = 0; i < 4; ++i) a[i] = pieces[i].c_str();
      if (opt & 8) {
        ERR_attach_text(6, a[0], nullptr, a[1], a[2], nullptr, a[3]);
      } else {
        ERR_attach_text(4, a[0], a[1], a[2], a[3]);
      }
      rec.text = Escaped(pieces[0] + pieces[1] + pieces[2] + pieces[3]);
    }
    pushed.push_back(rec);
  }

  std::string out;
  if (to_stream) {
    FILE *f = tmpfile();
    if (f == nullptr) Fault("no temporary file", "");
    ERR_print_queue(f);
    out = ReadStream(f);
    fclose(f);
    ERR_drop_queue(0);
  } else {
    char *text = ERR_queue_text();
    if (text != nullptr) {
      out = text;
      LIB_free(text);
    }
  }

  // The newest 15 errors, oldest first.
  size_t first = pushed.size() > ERR_QUEUE_SLOTS - 1 ? pushed.size() - (ERR_QUEUE_SLOTS - 1) : 0;
  const std::string tid = std::to_string(LIB_thread_id());
  size_t at = 0;
  for (size_t i = first; i < pushed.size(); ++i) {
    const Record &rec = pushed[i];
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) Fault("fewer lines than errors", out);
    std::string line = out.substr(at, nl - at);
    at = nl + 1;
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7F) Fault("control character in a line", line);
    char code_text[256];
    ERR_code_text(rec.code, code_text);
    std::string want = tid + ":" + code_text + ":" + (rec.has_file ? "crypto/fuzz/src" : "NA") + ":" +
                       (rec.has_file ? std::to_string(i + 1) : "0") + ":" + rec.text;
    if (line != want) Fault("line differs", line + "\nwanted\n" + want);
  }
  if (at != out.size()) Fault("more lines than errors", out);
  return 0;
}
