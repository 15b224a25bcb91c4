// What the lane sets and the passes written on them include, for the
// *_avx2.cpp and *_avx512.cpp units to include before their target bracket
// (common/isa.hpp): a header first seen inside it would be compiled for the
// wider set.
#pragma once

#include "common/isa.hpp"

#if KORVAL_WIDER_ISAS
#include <immintrin.h>
#endif

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/array_view.hpp"
#include "common/finite.hpp"
#include "common/vec_scalar.hpp"
