// Allocation-failure injection for tests.
//
// The test programs link strong definitions of the library's allocation entry
// points (lib/alloc.h).  While an AllocFailure is alive, allocations are
// counted and the chosen one fails; leaks left by a failure path are reported
// by LeakSanitizer when the test process exits.
#ifndef MOX_TEST_ALLOC_FAIL_H
#define MOX_TEST_ALLOC_FAIL_H

#include <gtest/gtest.h>

namespace moxtest {

class AllocFailure {
  public:
    // Allocation number fail_at (1-based, counted from construction) returns
    // NULL; with persistent, every later one fails too.
    explicit AllocFailure(long fail_at, bool persistent = false);
    // Every allocation of more than `limit` bytes fails; smaller ones succeed.
    struct SizeLimit {
        size_t limit;
    };
    explicit AllocFailure(SizeLimit limit);
    ~AllocFailure();
    AllocFailure(const AllocFailure &) = delete;
    AllocFailure &operator=(const AllocFailure &) = delete;

    long attempts() const; // allocations asked for while armed
    bool injected() const; // at least one allocation was made to fail
};

// Runs op with the k-th allocation failing, for k = 1, 2, ... until a run in
// which no failure was injected.  op must release everything it got; it
// receives k and should check the promised result of a failed run.  Returns
// the number of runs (k of the clean run).
template <class Op> long alloc_sweep(Op &&op, long limit = 1000000)
{
    for (long k = 1; k <= limit; ++k) {
        bool injected;
        {
            AllocFailure failure(k);
            op(k);
            injected = failure.injected();
        }
        if (!injected)
            return k;
    }
    ADD_FAILURE() << "allocation sweep did not finish within " << limit << " runs";
    return limit;
}

} // namespace moxtest

#endif
