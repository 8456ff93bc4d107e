// Paths of the storage API: classes, composition and normalisation, the
// disk directories above a file, and streams opened by path. Errors are
// pushed under the storage API's module name.
#include <string.h>

#include "crypto/bio/bio.h"
#include "crypto/cadb/cadb.h"
#include "crypto/err/err.h"
#include "crypto/internal.h"
#include "platform/platform.h"

#define ERR_FILE "crypto/cadb/n_io"

// The operating system's "invalid name" error (a drive or server prefix).
#define CADB_ERROR_INVALID_NAME 123

namespace plat = nordaio::platform;
using nordaio::AppendString;
using nordaio::BoundedLength;
using nordaio::CopyString;
using nordaio::PrefixEqualsNoCase;

// ---- Path classes --------------------------------------------------------------

int CADB_is_ibutton_path(const char *path) { return PrefixEqualsNoCase(path, "iButton") ? 1 : 0; }

int CADB_is_etr2_path(const char *path) { return PrefixEqualsNoCase(path, "eTR2") ? 1 : 0; }

int CADB_is_etoken_path(const char *path) {
  return (PrefixEqualsNoCase(path, "eToken") || PrefixEqualsNoCase(path, "AKS ifdh") ||
          PrefixEqualsNoCase(path, "Aladdin Token JC"))
             ? 1
             : 0;
}

int CADB_is_rutoken_path(const char *path) {
  return (PrefixEqualsNoCase(path, "ruToken") || PrefixEqualsNoCase(path, "Aktiv Co. ruToken")) ? 1 : 0;
}

// "PKCS11:", "PKCS11 <label>:" and "pkcs11:" URIs.
int CADB_is_pkcs11_path(const char *path) { return PrefixEqualsNoCase(path, "PKCS11") ? 1 : 0; }

int CADB_path_class(const char *path) {
  if (path == nullptr) return CADB_PATH_DISK;
  if (CADB_is_ibutton_path(path)) return CADB_PATH_IBUTTON;
  if (CADB_is_etr2_path(path)) return CADB_PATH_ETR2;
  if (CADB_is_etoken_path(path)) return CADB_PATH_ETOKEN;
  if (CADB_is_rutoken_path(path)) return CADB_PATH_RUTOKEN;
  if (CADB_is_pkcs11_path(path)) return CADB_PATH_PKCS11;
  return CADB_PATH_DISK;
}

// ---- Composition ------------------------------------------------------------------

namespace {

void ToBackslashes(char *s) {
  for (; *s != '\0'; ++s) {
    if (*s == '/') *s = '\\';
  }
}

bool TooLongForFile(const char *path) { return BoundedLength(path, CADB_PATH_MAX) >= CADB_PATH_MAX; }

}  // namespace

char *CADB_make_path(char *out, const char *dir, const char *name, const char *ext) {
  if (out == nullptr) return nullptr;
  size_t n;
  if (dir != nullptr) {
    n = CopyString(out, CADB_PATH_BUF, dir);
    // An empty directory part adds no separator: "" + "name" stays
    // relative instead of turning into the root's "\name".
    if (n > 0 && n < CADB_PATH_MAX && out[n - 1] != '\\' && out[n - 1] != '/') {
      out[n++] = '/';
      out[n] = '\0';
    }
  } else {
    n = BoundedLength(out, CADB_PATH_MAX);
    out[n] = '\0';
  }
  if (name != nullptr) n = AppendString(out, CADB_PATH_BUF, name);
  if (ext != nullptr) {
    if (ext[0] != '.') n = AppendString(out, CADB_PATH_BUF, ".");
    n = AppendString(out, CADB_PATH_BUF, ext);
  }
  // A PKCS#11 path keeps its text: its layer turns separators in the
  // object path only, never in a token label or a URI's attributes.
  if (CADB_is_pkcs11_path(out)) return out;
  ToBackslashes(out);
  if (n > 0 && out[n - 1] == '\\') out[n - 1] = '\0';
  return out;
}

// ---- Disk directories ----------------------------------------------------------------

int CADB_make_directory_chain(char *dirs) {
  size_t start = 0;
  if (dirs[0] == '\\' && dirs[1] == '\\') {
    // UNC: the server name is no directory; the share is tested first.
    const char *next = strchr(dirs + 2, '\\');
    if (next == nullptr) return 1;
    start = static_cast<size_t>(next - dirs) + 1;
  }
  for (size_t i = start; dirs[i] != '\0'; ++i) {
    if (dirs[i] != '\\') continue;
    dirs[i] = '\0';
    if (dirs[0] != '\0' && plat::Access(dirs, 0) != 0 && plat::LastError() != CADB_ERROR_INVALID_NAME &&
        plat::MakeDirectory(dirs) != 0) {
      // Another thread or process may have created it meanwhile.
      plat::FileStatus st;
      if (plat::Stat(dirs, &st) != 0 || (st.mode & CADB_MODE_DIR) == 0) {
        ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
        ERR_attach_text(3, "mkdir('", dirs, "')");
        return 0;
      }
    }
    dirs[i] = '\\';
  }
  return 1;
}

int CADB_make_parent_dirs(const char *path) {
  if (path == nullptr) return 1;
  if (CADB_path_class(path) != CADB_PATH_DISK) return 1;
  // A longer path would have to be cut, and the directories made would
  // belong to another path.
  if (TooLongForFile(path)) {
    ERR_PUT(ERR_LIB_CADB, CADB_F_CADB_MKDIR, ERR_R_INTERNAL_ERROR);
    return 0;
  }
  char copy[CADB_PATH_BUF];
  CopyString(copy, sizeof(copy), path);
  ToBackslashes(copy);
  char *last = strrchr(copy, '\\');
  if (last == nullptr) return 1;
  last[1] = '\0';
  return CADB_make_directory_chain(copy);
}

// ---- Opening a stream by path ---------------------------------------------------

namespace {

struct ModeFlags {
  const char *mode;
  long flags;
};

constexpr long kRead = BIO_MODE_CLOSE | BIO_MODE_READ;
constexpr long kWrite = BIO_MODE_CLOSE | BIO_MODE_WRITE;
constexpr long kUpdate = BIO_MODE_CLOSE | BIO_MODE_READ | BIO_MODE_WRITE;

const ModeFlags kModes[] = {
    {"r", kRead},     {"rb", kRead},    {"w", kWrite},    {"wb", kWrite},   {"r+", kUpdate},
    {"rb+", kUpdate}, {"r+b", kUpdate}, {"wb+", kUpdate}, {"w+b", kUpdate},
};

long ModeToFlags(const char *mode) {
  if (mode == nullptr) return 0;
  for (const ModeFlags &m : kModes) {
    if (strcmp(mode, m.mode) == 0) return m.flags;
  }
  return 0;
}

}  // namespace

BIO *CADB_open_bio(const char *path, const char *mode, uint32_t options, void *param) {
  // The mode is checked before anything is created, so that a bad mode
  // never reaches a back-end.
  long flags = ModeToFlags(mode);
  if (flags == 0) return nullptr;
  const CADB_BACKEND *be = CADB_backend(CADB_path_class(path));
  CADB_BIO_ARGS args = {options, param};
  return be->open(be, path, flags, &args);
}
