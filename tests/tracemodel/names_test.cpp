// The naming rules: a symbol read as its source code says it, a std::thread
// named by its callable, an address inside a variable by its place, and the
// unnamed by order of first sight.
#include "model/names.h"

#include <gtest/gtest.h>

namespace {

using namespace trace::names;

struct Pair {
    std::string in;
    std::string want;
};

class ReadableSymbol : public ::testing::TestWithParam<Pair> {};

TEST_P(ReadableSymbol, DemanglesOnlyMangledNames) {
    EXPECT_EQ(readable(GetParam().in), GetParam().want) << "symbol " << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(Names, ReadableSymbol,
                         ::testing::Values(
                             // plain C names, which the demangler would read as types
                             Pair{"m", "m"}, Pair{"a", "a"}, Pair{"b", "b"}, Pair{"i", "i"},
                             Pair{"tf1", "tf1"},
                             // mangled ones lose their parameter list, keep their scope
                             Pair{"_ZL3tf1Pv", "tf1"}, Pair{"_Z6workeri", "worker"},
                             Pair{"_ZN2ns4lockE", "ns::lock"}, Pair{"_ZZ4mainE1m", "main::m"},
                             Pair{"_ZNK3Foo3getEv", "Foo::get"},
                             // not a valid mangled name: as it is
                             Pair{"_Zzz", "_Zzz"}));

TEST(Names, ParametersOfAFunctionAndOfAFunctionPointerType) {
    EXPECT_EQ(parameters("worker(int)"), "(int)");
    EXPECT_EQ(parameters("void (*)(int)"), "(int)");
    EXPECT_EQ(parameters("Foo::get() const"), "()");
    EXPECT_EQ(parameters("m"), "");
}

class StdThreadCallable : public ::testing::TestWithParam<Pair> {};

TEST_P(StdThreadCallable, TakenOutOfTheStateVtable) {
    EXPECT_EQ(thread_callable(GetParam().in), GetParam().want) << "vtable " << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(
    Names, StdThreadCallable,
    ::testing::Values(
        Pair{"vtable for "
             "std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda(int)"
             "#1}, int> > >",
             "main::{lambda(int)#1}"},
        Pair{"vtable for std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)(int), "
             "int> > >",
             "void (*)(int)"},
        Pair{"vtable for std::thread::_State_impl<std::thread::_Invoker<std::tuple<Worker> > >",
             "Worker"},
        Pair{"vtable for std::thread::_State_impl<std::thread::_Invoker<std::tuple<Pool<int, 2>, "
             "std::stop_token> > >",
             "Pool<int, 2>"},
        // other vtables are no thread's state
        Pair{"vtable for Worker", ""}, Pair{"std::thread::_State_impl<", ""}));

class CallableText : public ::testing::TestWithParam<Pair> {};

TEST_P(CallableText, AsALearnerReadsIt) {
    EXPECT_EQ(callable_text(GetParam().in), GetParam().want) << "callable " << GetParam().in;
}

INSTANTIATE_TEST_SUITE_P(Names, CallableText,
                         ::testing::Values(Pair{"main::{lambda(int)#1}", "lambda in main"},
                                           Pair{"main::{lambda()#2}", "lambda 2 in main"},
                                           Pair{"Pool::run()::{lambda()#1}", "lambda in Pool::run"},
                                           Pair{"void (*)(int)", "function void(int)"},
                                           Pair{"Worker", "Worker"}, Pair{"Pool<int, 2>", "Pool"}));

TEST(Names, AnAddressInsideAVariableIsNamedByItsPlace) {
    EXPECT_EQ(place("m", 0), "m");
    EXPECT_EQ(place("accounts", 96), "accounts+96");
}

TEST(Names, UnnamedObjectsAreNumberedByFirstSightEachWordOnItsOwn) {
    Numbered n;
    EXPECT_EQ(n.name(0x1000, "mutex"), "mutex 1");
    EXPECT_EQ(n.name(0x2000, "mutex"), "mutex 2");
    EXPECT_EQ(n.name(0x3000, "semaphore"), "semaphore 1");
    EXPECT_EQ(n.name(0x1000, "mutex"), "mutex 1");
}

} // namespace
