// The record of a key-store write (module crypto/nordaio/nordaio): the
// whole new store in one small file, written beside the master-key file
// before any file of the store is replaced. While it stands, the store is
// the one it holds; the next transfer finishes its write from it.
//
// Layout (integers little-endian):
//   "ndPSErec"                    8 bytes, the mark at the start
//   version                       4 (1)
//   generation                    16, random: tells two writes apart
//   count                         4 (1 to 4 components)
//   per component: kind 4 (0 master key .. 3 random state, each at most
//     once, the master key always), path length 4 (1..259), content
//     length 4 (0..1024), the path (no NUL), the content
//   checksum                      8: 64-bit FNV-1a under the record key
//                                 over every byte before it
//   "ndPSEend"                    8 bytes, the mark at the end
// A record cut short, zeroed in part or whole, or changed in any byte does
// not pass: it is the library's (one of its marks stands, or it is all
// zeros or empty) but not whole. A file under the reserved name with
// neither mark that is not all zeros is a file the library did not write.
#ifndef NORDAIO_CRYPTO_NORDAIO_PSE_RECORD_H
#define NORDAIO_CRYPTO_NORDAIO_PSE_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "crypto/cadb/cadb.h"          // CADB_PATH_BUF
#include "crypto/nordaio/norda_abi.h"  // PSE_COMPONENT_MAX

#define PSE_RECORD_COMPONENTS 4
#define PSE_RECORD_GENERATION 16
#define PSE_RECORD_HEAD 32
#define PSE_RECORD_ENTRY_HEAD 12
#define PSE_RECORD_TAIL 16
// The largest record: four components with the longest paths and contents.
#define PSE_RECORD_MAX \
  (PSE_RECORD_HEAD + PSE_RECORD_COMPONENTS * (PSE_RECORD_ENTRY_HEAD + CADB_PATH_MAX - 1 + PSE_COMPONENT_MAX) + \
   PSE_RECORD_TAIL)

// One component of a store: its kind, the full path of its file and the
// content (not owned).
struct PSE_RECORD_ITEM {
  int kind;
  char path[CADB_PATH_BUF];
  const unsigned char *content;
  int length;
};

struct PSE_RECORD {
  uint8_t generation[PSE_RECORD_GENERATION];
  int count;
  PSE_RECORD_ITEM items[PSE_RECORD_COMPONENTS];
};

enum PseRecordKind {
  kPseRecordValid,    // whole: *out describes it (contents point into the bytes)
  kPseRecordDamaged,  // the library's, not whole (empty, cut short, zeroed, changed)
  kPseRecordForeign,  // not the library's
};

// Judges `size` bytes read from the reserved name; fills *out when valid.
PseRecordKind PSE_record_parse(const uint8_t *bytes, size_t size, PSE_RECORD *out);

// The encoded size of a record; 0 when it cannot be encoded (no master
// key, a kind twice or out of range, a path or content out of bounds).
size_t PSE_record_size(const PSE_RECORD *r);
// Encodes into `out` (PSE_record_size bytes); the size, or 0.
size_t PSE_record_encode(const PSE_RECORD *r, uint8_t *out, size_t cap);

#endif  // NORDAIO_CRYPTO_NORDAIO_PSE_RECORD_H
