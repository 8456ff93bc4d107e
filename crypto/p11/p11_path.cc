// PKCS#11 path and URI syntax (see p11.h): parsing, the paths handed
// back by listings, and the check of labels that come from a token. Pure
// text work: no module, no allocation, nothing queued.
#include <string.h>

#include "crypto/internal.h"
#include "crypto/p11/p11_int.h"

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Normalises an object path of `n` bytes into out (P11_PATH_BUF bytes):
// "/a/b". 0 or a reason.
int NormaliseObject(const char *s, size_t n, char *out) {
  size_t o = 0;
  out[o++] = '/';
  size_t i = 0;
  while (i < n) {
    while (i < n && IsSep(s[i])) ++i;
    if (i >= n) break;
    size_t start = i;
    while (i < n && !IsSep(s[i])) {
      if (s[i] == '\0') return P11_R_BAD_PATH;
      ++i;
    }
    size_t len = i - start;
    if ((len == 1 && s[start] == '.') || (len == 2 && s[start] == '.' && s[start + 1] == '.'))
      return P11_R_BAD_PATH;
    if (o > 1) {
      if (o + 1 >= P11_PATH_BUF) return P11_R_PATH_TOO_LONG;
      out[o++] = '/';
    }
    if (o + len >= P11_PATH_BUF) return P11_R_PATH_TOO_LONG;
    memcpy(out + o, s + start, len);
    o += len;
  }
  out[o] = '\0';
  return 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that may stand unescaped in an attribute value: anything
// printable but the URI's delimiters, '%' (escapes only) and white space.
bool RawAllowed(unsigned char c, bool query) {
  if (c <= 0x20 || c == 0x7F) return false;
  switch (c) {
    case ';':
    case '?':
    case '#':
    case '%':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    case '&':
      return !query;
    default:
      return true;
  }
}

// Decodes the value s[0..n) into out (cap bytes with the NUL). 0 or a
// reason.
int DecodeValue(const char *s, size_t n, bool query, char *out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= n) return P11_R_URI_BAD_ESCAPE;
      int hi = HexValue(s[i + 1]);
      int lo = hi < 0 ? -1 : HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return P11_R_URI_BAD_ESCAPE;
      c = static_cast<unsigned char>(hi * 16 + lo);
      if (c == 0) return P11_R_URI_BAD_VALUE;
      i += 2;
    } else if (!RawAllowed(c, query)) {
      return P11_R_URI_BAD_CHAR;
    }
    if (o + 1 >= cap) return P11_R_URI_BAD_VALUE;
    out[o++] = static_cast<char>(c);
  }
  // An empty value is valid (RFC 7512): an empty label, the root.
  out[o] = '\0';
  return 0;
}

bool NameIs(const char *s, size_t n, const char *name) {
  return strlen(name) == n && memcmp(s, name, n) == 0;
}

// Attributes of RFC 7512 that this storage does not take.
const char *const kUnsupportedPath[] = {"id", "library-manufacturer", "library-description",
                                        "library-version", "slot-description",
                                        "slot-manufacturer", "slot-id"};
const char *const kUnsupportedQuery[] = {"pin-source", "module-name", "module-path"};

int ParseUri(const char *s, size_t n, P11_PATH *out) {
  // s is what follows "pkcs11:".
  bool seen_object = false, seen_type = false;
  char object[P11_PATH_BUF];
  size_t i = 0;
  bool query = false;
  size_t part_start = 0;
  while (i <= n) {
    size_t start = i;
    while (i < n && s[i] != (query ? '&' : ';') && !(!query && s[i] == '?')) ++i;
    size_t end = i;
    bool to_query = !query && i < n && s[i] == '?';
    ++i;  // past the delimiter (or the end)
    if (end == start) {
      // An empty attribute: allowed only as the whole (empty) path part
      // or query.
      if (!(start == part_start && (end == n || to_query))) return P11_R_URI_BAD_CHAR;
    } else {
      const char *eq = static_cast<const char *>(memchr(s + start, '=', end - start));
      if (eq == nullptr) return P11_R_URI_BAD_CHAR;
      size_t name_len = static_cast<size_t>(eq - (s + start));
      const char *name = s + start;
      const char *value = eq + 1;
      size_t value_len = end - start - name_len - 1;
      char *field = nullptr;
      bool *flag = nullptr;
      size_t cap = 0;
      bool *seen = nullptr;
      if (!query && NameIs(name, name_len, "token")) {
        field = out->label, flag = &out->has_label, cap = sizeof(out->label);
      } else if (!query && NameIs(name, name_len, "serial")) {
        field = out->serial, flag = &out->has_serial, cap = sizeof(out->serial);
      } else if (!query && NameIs(name, name_len, "manufacturer")) {
        field = out->manufacturer, flag = &out->has_manufacturer, cap = sizeof(out->manufacturer);
      } else if (!query && NameIs(name, name_len, "model")) {
        field = out->model, flag = &out->has_model, cap = sizeof(out->model);
      } else if (!query && NameIs(name, name_len, "object")) {
        field = object, seen = &seen_object, cap = sizeof(object);
      } else if (!query && NameIs(name, name_len, "type")) {
        if (seen_type) return P11_R_URI_DUPLICATE;
        seen_type = true;
        char type[8];
        int r = DecodeValue(value, value_len, query, type, sizeof(type));
        if (r != 0) return r;
        if (type[0] != '\0' && strcmp(type, "data") != 0) return P11_R_URI_UNSUPPORTED_ATTR;
        continue;
      } else if (query && NameIs(name, name_len, "pin-value")) {
        return P11_R_URI_PIN_VALUE;
      } else {
        const char *const *list = query ? kUnsupportedQuery : kUnsupportedPath;
        size_t count = query ? sizeof(kUnsupportedQuery) / sizeof(kUnsupportedQuery[0])
                             : sizeof(kUnsupportedPath) / sizeof(kUnsupportedPath[0]);
        for (size_t k = 0; k < count; ++k)
          if (NameIs(name, name_len, list[k])) return P11_R_URI_UNSUPPORTED_ATTR;
        return P11_R_URI_UNKNOWN_ATTR;
      }
      if ((flag != nullptr && *flag) || (seen != nullptr && *seen)) return P11_R_URI_DUPLICATE;
      int r = DecodeValue(value, value_len, query, field, cap);
      if (r != 0) return r;
      if (flag != nullptr) *flag = true;
      if (seen != nullptr) *seen = true;
    }
    if (to_query) {
      query = true;
      part_start = i;
    }
    if (end >= n) break;
  }
  if (!seen_object) {
    out->object[0] = '/';
    out->object[1] = '\0';
    return 0;
  }
  return NormaliseObject(object, strlen(object), out->object);
}

}  // namespace

int P11_is_path(const char *path) {
  return path != nullptr && nordaio::PrefixEqualsNoCase(path, "PKCS11") ? 1 : 0;
}

int P11_parse_path(const char *path, P11_PATH *out) {
  if (out == nullptr) return P11_R_BAD_PATH;
  memset(out, 0, sizeof(*out));
  if (!P11_is_path(path)) return P11_R_BAD_PATH;
  size_t n = nordaio::BoundedLength(path, P11_PATH_MAX);
  if (n >= P11_PATH_MAX) return P11_R_PATH_TOO_LONG;
  const char *rest = path + 6;
  size_t rest_len = n - 6;
  if (rest[0] == ':') {
    // "PKCS11:" followed by a separator (or nothing) is the first-token
    // form; anything else after the colon is an RFC 7512 URI.
    if (rest_len == 1 || IsSep(rest[1])) {
      out->form = P11_FORM_FIRST;
      return NormaliseObject(rest + 1, rest_len - 1, out->object);
    }
    out->form = P11_FORM_URI;
    return ParseUri(rest + 1, rest_len - 1, out);
  }
  if (rest[0] != ' ') return P11_R_BAD_PATH;
  // "PKCS11 <label>:" and the file path. The label ends at the first ':'
  // that a separator or the end of the path follows, so a label may hold
  // a colon itself.
  const char *label = rest + 1;
  size_t label_end = 0, avail = rest_len - 1;
  for (;;) {
    const char *colon = static_cast<const char *>(memchr(label + label_end, ':', avail - label_end));
    if (colon == nullptr) return P11_R_BAD_PATH;
    label_end = static_cast<size_t>(colon - label);
    if (label_end + 1 == avail || IsSep(label[label_end + 1])) break;
    ++label_end;
  }
  // Trailing blanks do not count (token labels are blank-padded).
  size_t label_len = label_end;
  while (label_len > 0 && label[label_len - 1] == ' ') --label_len;
  if (label_len == 0) return P11_R_BAD_PATH;
  if (label_len > P11_FIELD_LABEL) return P11_R_TOKEN_NOT_FOUND;
  memcpy(out->label, label, label_len);
  out->label[label_len] = '\0';
  out->has_label = true;
  out->form = P11_FORM_LABEL;
  return NormaliseObject(label + label_end + 1, avail - label_end - 1, out->object);
}

bool P11_searches_tokens(const P11_PATH &p) {
  return p.form == P11_FORM_FIRST || (p.form == P11_FORM_URI && !p.has_label);
}

namespace nordaio {
namespace p11 {

bool EncodeValue(const char *in, size_t n, char *out, size_t cap) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t o = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (o + (plain ? 1 : 3) >= cap) {
      if (cap > 0) out[0] = '\0';
      return false;
    }
    if (plain) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '%';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 15];
    }
  }
  if (cap == 0) return false;
  out[o] = '\0';
  return true;
}

}  // namespace p11
}  // namespace nordaio

bool P11_label_ok(const char *label, size_t n, bool allow_tmp, bool *is_tmp) {
  if (is_tmp != nullptr) *is_tmp = false;
  if (label == nullptr) return false;
  if (allow_tmp && n > nordaio::p11::kTmpSuffixLen &&
      memcmp(label + n - nordaio::p11::kTmpSuffixLen, nordaio::p11::kTmpSuffix, nordaio::p11::kTmpSuffixLen) == 0) {
    n -= nordaio::p11::kTmpSuffixLen;
    if (is_tmp != nullptr) *is_tmp = true;
  }
  if (n < 2 || n >= P11_PATH_MAX || label[0] != '/') return false;
  size_t start = 1;
  for (size_t i = 1; i <= n; ++i) {
    char c = i < n ? label[i] : '/';
    if (c == '\0' || c == '\\') return false;
    if (c != '/') continue;
    size_t len = i - start;
    if (len == 0) return false;
    if (len == 1 && label[start] == '.') return false;
    if (len == 2 && label[start] == '.' && label[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

namespace {

// True when `name` is one component of a path: not empty, "." or "..",
// without separators.
bool OneComponent(const char *name) {
  if (name == nullptr || name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (const char *c = name; *c != '\0'; ++c)
    if (IsSep(*c)) return false;
  return true;
}

// `uri` (a URI of this class) with its object attribute replaced by the
// object path `object`, percent-encoded, and its other attributes and query
// as given, into out (cap bytes).
bool UriWithObject(char *out, size_t cap, const char *uri, const char *object) {
  char enc[3 * P11_PATH_BUF];
  if (!nordaio::p11::EncodeValue(object, strlen(object), enc, sizeof(enc))) return false;
  const char *body = uri + 7;  // after "pkcs11:"
  const char *q = strchr(body, '?');
  size_t body_len = q != nullptr ? static_cast<size_t>(q - body) : strlen(body);
  size_t w = 0;
  auto put = [&](const char *s, size_t n) {
    if (w + n >= cap) return false;
    memcpy(out + w, s, n);
    w += n;
    out[w] = '\0';
    return true;
  };
  if (!put(uri, 7)) return false;
  bool any = false;
  size_t i = 0;
  while (i < body_len) {
    size_t start = i;
    while (i < body_len && body[i] != ';') ++i;
    size_t n = i - start;
    ++i;
    if (n == 0 || (n >= 7 && memcmp(body + start, "object=", 7) == 0)) continue;
    if ((any && !put(";", 1)) || !put(body + start, n)) return false;
    any = true;
  }
  if ((any && !put(";", 1)) || !put("object=", 7) || !put(enc, strlen(enc))) return false;
  if (q != nullptr && !put(q, strlen(q))) return false;
  return true;
}

}  // namespace

bool P11_join_path(char *out, size_t cap, const char *dir, const char *name) {
  if (out == nullptr || cap == 0 || dir == nullptr || name == nullptr) return false;
  out[0] = '\0';
  if (cap > P11_PATH_MAX) cap = P11_PATH_MAX;  // the result stays below the limit
  size_t name_len = strlen(name);
  if (name_len == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  for (size_t i = 0; i < name_len; ++i)
    if (IsSep(name[i])) return false;
  P11_PATH p;
  if (P11_parse_path(dir, &p) != 0) return false;
  size_t d = strlen(dir);
  if (p.form != P11_FORM_URI) {
    // The separator the directory's own path uses ('\\' by default).
    const char *colon = strchr(dir, ':');
    char sep = '\\';
    for (const char *c = dir + d; colon != nullptr && c > colon; --c) {
      if (IsSep(c[-1])) {
        sep = c[-1];
        break;
      }
    }
    bool need = d == 0 || !IsSep(dir[d - 1]);
    if (d + (need ? 1 : 0) + name_len >= cap) return false;
    memcpy(out, dir, d);
    size_t o = d;
    if (need) out[o++] = sep;
    memcpy(out + o, name, name_len + 1);
    return true;
  }
  // A URI: the other attributes as given, the object attribute new.
  char object[P11_PATH_BUF];
  size_t obj_len = strlen(p.object);
  bool root = obj_len == 1;
  if (obj_len + (root ? 0 : 1) + name_len >= sizeof(object)) return false;
  memcpy(object, p.object, obj_len);
  size_t o = root ? 1 : obj_len;
  if (!root) object[o++] = '/';
  memcpy(object + o, name, name_len + 1);
  return UriWithObject(out, cap, dir, object);
}

bool P11_sibling_path(char *out, size_t cap, const char *path, const char *name) {
  if (out == nullptr || cap == 0 || path == nullptr || !OneComponent(name)) return false;
  out[0] = '\0';
  if (cap > P11_PATH_MAX) cap = P11_PATH_MAX;
  P11_PATH p;
  if (P11_parse_path(path, &p) != 0 || strcmp(p.object, "/") == 0) return false;
  size_t name_len = strlen(name);
  if (p.form != P11_FORM_URI) {
    // The object part follows the token's colon and is not the root, so
    // the last separator before its last component is the directory's.
    size_t d = strlen(path);
    while (d > 0 && IsSep(path[d - 1])) --d;
    while (d > 0 && !IsSep(path[d - 1])) --d;
    if (d == 0 || d + name_len >= cap) return false;
    memcpy(out, path, d);
    memcpy(out + d, name, name_len + 1);
    return true;
  }
  // A URI names the directory only through its object attribute, which may
  // stand anywhere among the others and hold its separators %-escaped.
  char object[P11_PATH_BUF];
  const char *last = strrchr(p.object, '/');
  size_t dir_len = static_cast<size_t>(last - p.object) + 1;  // with the separator
  if (dir_len + name_len >= sizeof(object)) return false;
  memcpy(object, p.object, dir_len);
  memcpy(object + dir_len, name, name_len + 1);
  return UriWithObject(out, cap, path, object);
}
