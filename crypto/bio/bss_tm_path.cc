// iButton paths: how a storage path maps onto the device's directory
// chain and entry, and whether the device can hold the name as written.
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/bio/bss_tm.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"

#define ERR_FILE "crypto/bio/bss_tm"

namespace {

// Copies `len` (at most 4) characters and pads with blanks.
void PadName(char name[IBUTTON_NAME_LEN], const char *text, size_t len) {
  memset(name, ' ', IBUTTON_NAME_LEN);
  memcpy(name, text, len);
}

}  // namespace

int IBUTTON_parse_path(const char *path, int16_t *number, int16_t *type, IBUTTON_DIR_PATH *dir,
                       IBUTTON_ENTRY *entry) {
  return IBUTTON_parse_path_exact(path, number, type, dir, entry, nullptr);
}

int IBUTTON_parse_path_exact(const char *path, int16_t *number, int16_t *type, IBUTTON_DIR_PATH *dir,
                             IBUTTON_ENTRY *entry, unsigned *exact) {
  unsigned ignored = 0;
  if (exact == nullptr) exact = &ignored;
  *exact = 0;
  if (path == nullptr || strchr(path, ':') == nullptr) return 0;
  // A path longer than the copy would be cut: it names nothing exactly.
  const bool whole = strnlen(path, CADB_PATH_BUF) < CADB_PATH_BUF;
  char copy[CADB_PATH_BUF];
  nordaio::CopyString(copy, sizeof(copy), path);
  for (char *p = copy; *p != '\0'; ++p)
    if (*p == '/') *p = '\\';
  if (!nordaio::PrefixEqualsNoCase(copy, "iButton")) return 0;
  if (number != nullptr) *number = 0;
  if (type != nullptr) *type = 0;
  IBUTTON_DIR_PATH scratch_dir;
  IBUTTON_ENTRY scratch_entry;
  if (dir == nullptr || entry == nullptr) {
    if (exact == &ignored) return 1;
    // Only the verdict is asked for.
    memset(&scratch_dir, 0, sizeof(scratch_dir));
    scratch_dir.ref = '\\';
    memset(scratch_dir.names, ' ', sizeof(scratch_dir.names));
    memset(&scratch_entry, 0, sizeof(scratch_entry));
    memset(scratch_entry.name, ' ', sizeof(scratch_entry.name));
    dir = &scratch_dir;
    entry = &scratch_entry;
  }

  // The device holds names of at most four characters with a one-byte
  // extension, at most IBUTTON_MAX_DEPTH levels deep. A name it cannot hold
  // as written is never mapped onto another one: the entry then carries the
  // directory mark (127), and the verdict says which part cannot be held.
  bool chain_ok = whole, entry_ok = whole;
  char *last = strrchr(copy, '\\');
  if (last == nullptr) {
    entry->ext = IBUTTON_EXT_DIR;
    return 1;
  }
  *last = '\0';
  char *file = last + 1;
  char *dot = strrchr(file, '.');
  if (dot != nullptr) {
    // Decimal digits only, 0 to 255: "ab.bin", "x.", "x.-1" and "x.300"
    // name no extension the device has.
    const char *digits = dot + 1;
    long v = 0;
    bool ok = *digits != '\0';
    for (const char *d = digits; ok && *d != '\0'; ++d) {
      if (*d < '0' || *d > '9') ok = false;
      else if ((v = v * 10 + (*d - '0')) > 255) ok = false;
    }
    entry_ok = entry_ok && ok;
    entry->ext = static_cast<uint8_t>(ok ? v : IBUTTON_EXT_DIR);
    *dot = '\0';
  } else {
    entry->ext = 0;
  }
  size_t name_len = strlen(file);
  if (name_len > IBUTTON_NAME_LEN) {
    entry_ok = false;
    entry->ext = IBUTTON_EXT_DIR;
  } else if (entry_ok) {
    PadName(entry->name, file, name_len);
  }

  // The chain is read even when the entry is unusable: a search needs only
  // the chain, and an entry of the wrong name never reaches the device.
  char *p = strchr(copy, ':');
  if (p == nullptr) {  // the ':' lay beyond the copied part
    entry->ext = IBUTTON_EXT_DIR;
    return 1;
  }
  ++p;
  if (*p == '\\') {
    // Every text between separators is a level, the empty one between two
    // separators in a row included (a name of four blanks), also last.
    ++p;
    for (;;) {
      char *end = strchr(p, '\\');
      size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
      if (dir->count >= IBUTTON_MAX_DEPTH || len > IBUTTON_NAME_LEN) {
        // Deeper than the device goes, or a level name it cannot hold.
        chain_ok = false;
        break;
      }
      PadName(dir->names[dir->count], p, len);
      ++dir->count;
      if (end == nullptr) break;
      p = end + 1;
    }
  } else if (*p != '\0') {
    entry->ext = IBUTTON_EXT_DIR;
    return 1;
  }
  if (!chain_ok) entry->ext = IBUTTON_EXT_DIR;
  *exact = (chain_ok ? IBUTTON_EXACT_CHAIN : 0u) | (chain_ok && entry_ok ? IBUTTON_EXACT_ENTRY : 0u);
  return 1;
}

void IBUTTON_refuse_name() {
  ERR_PUT(ERR_LIB_BIO, IBUTTON_F_FILE_OPEN, BIO_R_INVALID_ARGUMENT);
  ERR_attach_text(1, "name not possible on an iButton (at most 4 characters, an extension 0 to 255, "
                     "10 directory levels)");
}

int IBUTTON_check_name(const char *path, int chain_only) {
  unsigned exact = 0;
  if (!IBUTTON_parse_path_exact(path, nullptr, nullptr, nullptr, nullptr, &exact)) return 1;  // not ours
  if ((exact & (chain_only ? IBUTTON_EXACT_CHAIN : IBUTTON_EXACT_ENTRY)) != 0) return 1;
  IBUTTON_refuse_name();
  return 0;
}

int IBUTTON_check_new_name(const char *path) {
  if (!IBUTTON_parse_path(path, nullptr, nullptr, nullptr, nullptr)) return 1;  // not ours
  char copy[CADB_PATH_BUF];
  nordaio::CopyString(copy, sizeof(copy), path);
  const char *p = strchr(copy, ':');
  if (p == nullptr) return 1;
  ++p;
  // Every level and the entry's name (the text before its extension):
  // "." and ".." would read as this directory and its parent everywhere
  // else, so they are never created. Existing ones stay reachable.
  while (*p != '\0') {
    while (*p == '\\' || *p == '/') ++p;
    const char *end = p;
    while (*end != '\0' && *end != '\\' && *end != '/') ++end;
    size_t len = static_cast<size_t>(end - p);
    bool last = *end == '\0';
    if (last && len > 0) {
      // The entry: its name ends before the last '.' that has digits or
      // nothing behind it ("..", ".", "...001").
      const char *dot = nullptr;
      for (const char *q = p; q < end; ++q)
        if (*q == '.') dot = q;
      if (dot != nullptr && dot + 1 < end) len = static_cast<size_t>(dot - p);
    }
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) {
      ERR_PUT(ERR_LIB_BIO, IBUTTON_F_FILE_OPEN, BIO_R_INVALID_ARGUMENT);
      ERR_attach_text(1, "name not possible on an iButton ('.' and '..' are not created as names)");
      return 0;
    }
    p = end;
  }
  return 1;
}
