// The whole program as a single translation unit, so that the compiler sees
// every function at once without link-time optimisation. Including the
// sources themselves is the point here.
#include "main.cpp"      // NOLINT(bugprone-suspicious-include)
#include "normal.cpp"    // NOLINT(bugprone-suspicious-include)
#include "put_model.cpp" // NOLINT(bugprone-suspicious-include)
