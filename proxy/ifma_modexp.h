// Modular exponentiation for the halves of 3072- and 4096-bit RSA
// signatures, on processors with AVX-512's 52-bit integer multiply-add
// (IFMA).
//
// The OpenSSL 3.0 that Debian ships uses these instructions for 2048-bit
// keys only; the halves of larger CA keys (1536- and 2048-bit primes) take
// its generic path, about twice as slow. Every new host's certificate waits
// for one such signature.
//
// The computation follows the operations of a fixed-window exponentiation
// whatever the exponent and base: five squarings and one multiplication per
// five exponent bits, table entries chosen by a scan of the whole table, no
// branch or memory address that depends on a secret. Callers still blind
// the input and check the result, as for OpenSSL's own.
// Thread-safety: safe from any number of threads.
#pragma once

#include <openssl/bn.h>

namespace velkor::proxy {

// True when this processor (and its operating system) run the instructions.
bool FastModExpAvailable();

// Whether FastModExp handles moduli of this many bits (1100 to 2078).
bool FastModExpFits(int modulus_bits);

// out = base^exponent mod modulus. The modulus must be odd and fit
// (FastModExpFits), base below the modulus, and the exponent no longer than
// the modulus. False, with `out` unchanged, when any of that does not hold,
// when the processor lacks the instructions, or when memory runs out.
bool FastModExp(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent, const BIGNUM* modulus);

}  // namespace velkor::proxy
