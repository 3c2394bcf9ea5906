// The neutral statistics: no estimate for zeroed coefficients, no bias for the others. With them
// the dequantizing IDCT is the plain float transform.
#include "jhidct.h"

#include <cstring>

namespace {

JHIdctTables makeNeutral() {
    JHIdctTables t;
    std::memset(t.A, 20, sizeof t.A);
    std::memset(t.A[0], 0, sizeof t.A[0]); // the DC row
    std::memset(t.B, 128, sizeof t.B);
    std::memset(t.D, 0, sizeof t.D);
    std::memset(t.E, 0, sizeof t.E);
    return t;
}

} // namespace

const JHIdctTables jhNeutralIdctTables = makeNeutral();
