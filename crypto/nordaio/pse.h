// Key-store (PSE) transfer between storage and the crypto library's
// context: the file names of a PSE directory. The exports PSE_CTX_new,
// PSE_CTX_read and PSE_CTX_write are in include/nordaio.h. Module
// crypto/nordaio/nordaio (source crypto/nordaio/pse.cc).
#ifndef NORDAIO_CRYPTO_NORDAIO_PSE_H
#define NORDAIO_CRYPTO_NORDAIO_PSE_H

// Kinds of PSE files.
enum {
  PSE_FILE_MKEY = 0,
  PSE_FILE_MASKS = 1,
  PSE_FILE_KEK = 2,
  PSE_FILE_RAND = 3,
  PSE_FILE_KEYS = 4,   // key directory
  PSE_FILE_STORE = 5,  // key store
  PSE_FILE_KINDS = 6,
};

// Longest PSE directory path from which file paths are composed.
#define PSE_DIR_MAX 247

// Function codes (library 66) of the transfer's errors.
#define PSE_F_PSE_CTX_READ 333
#define PSE_F_PSE_CTX_WRITE 334

// The file name of a kind for the storage class of `dir`: iButton names
// for iButton paths, token names for eToken R2, eToken and ruToken paths,
// disk names otherwise. NULL for an unknown kind.
const char *PSE_file_name(const char *dir, int kind);

// Composes the path of a PSE file (CADB_make_path(out, dir, name, NULL))
// into `out` (CADB_PATH_BUF bytes). NULL, composing nothing, when out or
// dir is NULL, dir is longer than PSE_DIR_MAX characters, or the kind is
// unknown.
char *PSE_make_path(char *out, const char *dir, int kind);

#endif  // NORDAIO_CRYPTO_NORDAIO_PSE_H
