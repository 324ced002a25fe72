// Signing with a two-prime RSA key on two threads.
//
// An RSA private operation is two independent exponentiations, one modulo
// each prime, joined at the end (the Chinese remainder theorem). OpenSSL runs
// them one after the other; for a 4096-bit CA key each takes about 2 ms, and
// minting a certificate for a host seen for the first time waits for both.
// SplitSigningKey makes a key that runs the second one on a helper thread.
// Its signatures are the same bytes as the original key's (RSA PKCS #1 v1.5
// and the RSA key itself are unchanged; only where the arithmetic runs
// differs), and OpenSSL's blinding of the input and its check of the result
// stay in place.
// Thread-safety: the returned key may sign from any number of threads.
#pragma once

#include <cstdint>

#include "base/handles.h"

namespace velkor::proxy {

// A key that signs as `key` does, computing on two threads; null when `key`
// is not an RSA key with two primes and its CRT values (EC, Ed25519,
// multi-prime RSA), and then callers sign with `key` itself.
EvpPkeyPtr SplitSigningKey(EVP_PKEY* key);

// How many private operations have been split so far (for tests and
// diagnostics; an operation that fell back to OpenSSL's own is not counted).
uint64_t SplitRsaOperations();

}  // namespace velkor::proxy
