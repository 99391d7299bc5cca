#pragma once
// libtomcrypt's big-number operations (ECC keys, prime generation) run on
// libtommath. The library leaves its math descriptor empty until a program
// chooses one; useTomcryptMath() chooses libtommath, once per process, before
// the first caller needs it. Every user of those operations calls it first.

void useTomcryptMath();
