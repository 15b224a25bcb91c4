// The full passes of lower_scaffold, compiled for every instruction set
// (common/isa.hpp) from one source (scaffold_passes_impl.hpp);
// scaffold_passes() is the active set's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/isa.hpp"

namespace korval {

// The least and the most of some doubles, each up to the sign of a zero
// (which moves no cell index), and whether all of them are finite.
struct Extent {
    double least, most;
    bool finite;
};

// A grid whose cell keys are below 2^52: every quotient, index and key is
// a whole number that doubles hold exactly.
struct SmallGrid {
    double x0, y0, cell_m, width;
};

struct ScaffoldPasses {
    // The extent of the n >= 1 doubles at `values` (any alignment).
    Extent (*extent)(const unsigned char* values, std::size_t n);
    // keys[i] = trunc((y_i − y0) / cell_m) · width + trunc((x_i − x0) / cell_m)
    // for n points inside the grid.
    void (*cell_keys)(const unsigned char* x, const unsigned char* y, std::size_t n, const SmallGrid& grid,
                      std::uint64_t* keys);
};

const ScaffoldPasses& scaffold_passes();

#if KORVAL_WIDER_ISAS
extern const ScaffoldPasses kScaffoldPassesAvx2;
extern const ScaffoldPasses kScaffoldPassesAvx512;
#endif

}  // namespace korval
