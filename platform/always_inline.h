#pragma once
// Inlined wherever it is called, whatever the optimizer would weigh: a vector helper takes the
// instruction set of the kernel copy that calls it (compiled once, for the plain set, it would
// split the wide copies' vectors in halves), and a small step of a hot loop stays in the loop.
// Written `inline ZOQ_ALWAYS_INLINE` before a function, after the parameters of a lambda.
#define ZOQ_ALWAYS_INLINE __attribute__((always_inline))
