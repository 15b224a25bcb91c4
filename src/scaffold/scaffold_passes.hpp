// The full passes of lower_scaffold, compiled for every instruction set
// (common/isa.hpp) from one source (scaffold_passes_impl.hpp);
// scaffold_passes() is the active set's.
#pragma once

#include <cstddef>

namespace korval {

// The least and the most of some doubles, each up to the sign of a zero
// (which moves no cell index), and whether all of them are finite.
struct Extent {
    double least, most;
    bool finite;
};

struct ScaffoldPasses {
    // The extent of the n >= 1 doubles at `values` (any alignment).
    Extent (*extent)(const unsigned char* values, std::size_t n);
};

const ScaffoldPasses& scaffold_passes();

extern const ScaffoldPasses kScaffoldPassesAvx2;
extern const ScaffoldPasses kScaffoldPassesAvx512;

}  // namespace korval
