// What the library keeps of PINs that a token refused: a keyed digest per
// token, never the PIN itself. Module crypto/nordaio/pin_memory.
//
// The digest is SipHash-2-4 under a 128-bit key made at random once per
// process; it covers the token's identity and the PIN, so that the same
// PIN refused by one token says nothing about another. The PKCS#11 layer
// keeps its digests in its own per-token records (crypto/p11); every
// other token class keeps them here, in one table for the process:
//
//   - before a PIN is offered to a token, PinRefusedBefore tells whether
//     that token refused this very PIN; the back-end then fails at once,
//     without a vendor login, with the reason it had then (wrong PIN or
//     PIN locked).
//   - a token that refuses a PIN has it remembered (PinRemember); a few of
//     the latest ones per token are kept.
//   - a login that succeeds, or a logout, forgets the token's refused PINs
//     (PinForget).
//
// A token is named by its path class and an identity text: the serial
// number (identifier) where the vendor reports one, else the reader and
// the label; the eToken R2 back-end names it by its reader. The table
// holds at most a fixed number of tokens; the least recently refused one
// makes room. Every function may be called from any thread.
#ifndef NORDAIO_CRYPTO_NORDAIO_PIN_MEMORY_H
#define NORDAIO_CRYPTO_NORDAIO_PIN_MEMORY_H

#include <stddef.h>
#include <stdint.h>

namespace nordaio {

// SipHash-2-4 of `id` (id_len bytes) followed by the PIN text (up to its
// NUL, at most 256 bytes), under the process's key.
uint64_t PinDigest(const void *id, size_t id_len, const char *pin);

// How a token refused a PIN.
enum PinRefusal {
  kPinWrong = 1,   // the token said the PIN is wrong
  kPinLocked = 2,  // the token said its PIN is blocked
};

// True when the token (`path_class`, `token_id`) refused `pin` before;
// *how receives the refusal's kind (may be NULL).
bool PinRefusedBefore(int path_class, const char *token_id, const char *pin, PinRefusal *how);
void PinRemember(int path_class, const char *token_id, const char *pin, PinRefusal how);
// Forgets the refused PINs of one token; with `token_id` NULL, of every
// token of the class.
void PinForget(int path_class, const char *token_id);

}  // namespace nordaio

#endif  // NORDAIO_CRYPTO_NORDAIO_PIN_MEMORY_H
