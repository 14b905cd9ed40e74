// The checked descriptor step that every relay program repeats.
//
// A relay process that ends up with the wrong descriptor under 0 or 1 would
// hand ./killer the wrong pipe and report nonsense, so each close and dup on
// the way is checked, and a wrong result ends that process on the spot.
//
// This is a macro, not a function: the assert has to expand inside main, so
// that its diagnostic names main. The expression is an argument, so that
// every program keeps its own text ("test == 0" or "test==0"); each program
// names its checked close and dups once, at its top.
#pragma once

#include <cassert>

// Store the result of call in the process's `test`, then assert expr on it.
#define CHECKED(call, expr)                                                                        \
    do {                                                                                           \
        test = (call);                                                                             \
        assert(expr);                                                                              \
    } while (0)
