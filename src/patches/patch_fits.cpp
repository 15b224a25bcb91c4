// Each patch is fitted by the single-patch kernels themselves, on views of
// its rows of x, y and z, so a batch is bit for bit a loop of single calls.
// Every check that can fail before any fit runs on the calling thread; a
// patch's own failure (an internal fault, in practice) is collected in its
// thread's slot, and the first failing patch in patch order is reported once
// the map is done, whatever order the threads ran in.
#include "patches/patch_fits.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "common/finite.hpp"
#include "common/view_elements.hpp"
#include "common/worker_pool.hpp"
#include "plane/plane_fit.hpp"
#include "plane/plane_normal_equations.hpp"
#include "plane/residuals.hpp"
#include "stats/median.hpp"
#include "stats/robust_stats.hpp"

namespace korval {
namespace {

// Three points are the fewest that can fix a plane's three coefficients; uls_terrain_fit tests
// both the finite points and each new selection against this.
constexpr std::size_t kMinPoints = 3;
// The largest index stands for "no failure", so it compares greater than any patch number and
// loses the minimum search in fit_patches.
constexpr std::size_t kNoPatch = std::numeric_limits<std::size_t>::max();
constexpr double kNotFitted = std::numeric_limits<double>::quiet_NaN();

// The four arrays of a batch as views, without copies, so the caller's arrays must outlive it.
// With offsets 0, 3, 3, 7 there are three patches of 3, 0 and 4 points, and patch 2 begins at row
// 3.
struct Patches {
    Elements<double> x, y, z;
    Elements<std::int64_t> offsets;

    // Needs at least one offset, since 0 - 1 would wrap round; checked_patches rejects an empty
    // array. A single offset of 0 means no patches.
    std::size_t count() const { return offsets.size() - 1; }
    std::size_t begin(std::size_t p) const { return static_cast<std::size_t>(offsets[p]); }
    std::size_t size(std::size_t p) const { return static_cast<std::size_t>(offsets[p + 1] - offsets[p]); }
    // The rows of patch p of one coordinate.
    Elements<double> rows(const Elements<double>& values, std::size_t p) const {
        // The pointer is to bytes, so the row number is scaled by the size of a double before it
        // is added.
        return Elements<double>(values.bytes() + begin(p) * sizeof(double), size(p));
    }
    // The same rows as `rows` gives, in the view type that surface_robust_plane_experimental
    // takes.
    ArrayView<double> view(const Elements<double>& values, std::size_t p) const {
        return ArrayView<double>(values.bytes() + begin(p) * sizeof(double), size(p), true);
    }
};

// The views in argument order, then the lengths, then the offsets: they
// start at 0, end at the number of points and never decrease, so every
// patch's rows lie inside the arrays.
Expected<Patches> checked_patches(const ArrayView<double>& x, const ArrayView<double>& y, const ArrayView<double>& z,
                                  const ArrayView<std::int64_t>& offsets) {
    auto viewed = view_elements(x, y, z, offsets);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, starts] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n) return value_error("x, y and z must have equal length");
    // This test has to come before the two below, which read the first and the last offset.
    if (starts.empty()) return value_error("offsets must not be empty");
    if (starts[0] != 0) return value_error("offsets must start at zero");
    // A negative final offset turns into a huge unsigned value here and so cannot equal the number
    // of points; -1 becomes 2^64 - 1.
    if (static_cast<std::uint64_t>(starts[starts.size() - 1]) != n) {
        return value_error("final offset must equal x length");
    }
    for (std::size_t p = 0; p + 1 < starts.size(); ++p) {
        if (starts[p + 1] < starts[p]) return value_error("offsets must be non-decreasing");
    }
    return Patches{xs, ys, zs, starts};
}

// Only allocates. Each patch's entries are stored later by set_plane or set_not_fitted, and a
// batch is returned only when every patch has been through one of them.
PatchPlanes patch_planes(std::size_t count) {
    return PatchPlanes{Buffer<double>(count), Buffer<double>(count), Buffer<double>(count), Buffer<double>(count),
                       Buffer<double>(count), Buffer<double>(count), Buffer<Flag>(count)};
}

// Writes entry p of each buffer and nothing else, which lets threads fitting different patches
// share one PatchPlanes without a lock.
void set_plane(PatchPlanes& planes, std::size_t p, const CentredPlane& plane, double cx, double cy, double rms) {
    planes.b0[p] = plane.b0;
    planes.b1[p] = plane.b1;
    planes.b2[p] = plane.b2;
    planes.cx[p] = cx;
    planes.cy[p] = cy;
    planes.rms[p] = rms;
    planes.fitted[p] = 1;
}

// set_plane marks the patch as fitted, so the flag must be cleared after that call and not before
// it.
void set_not_fitted(PatchPlanes& planes, std::size_t p) {
    set_plane(planes, p, CentredPlane{kNotFitted, kNotFitted, kNotFitted}, kNotFitted, kNotFitted, kNotFitted);
    planes.fitted[p] = 0;
}

// The first failure a thread met: its patch, and the kernel's error or the
// exception that ended the fit.
struct Failure {
    // A slot whose thread met no failure keeps this value. Otherwise one of `error` and `fault` is
    // set, never both.
    std::size_t patch = kNoPatch;
    std::optional<KernelError> error;
    std::exception_ptr fault;
};

// fit(p) for every patch on the pool; fit returns a KernelError or nothing.
// A thread stops fitting at its first failure (its later ranges hold later
// patches); the earliest failing patch is then reported.
template <class Fit>
std::optional<KernelError> fit_patches(std::size_t count, std::uint64_t threads, const Fit& fit) {
    // One entry for each slot of the pool, even when `threads` allows fewer. The vector is never
    // resized during the map and a slot runs one range at a time, so entries need no lock.
    std::vector<Failure> failures(pool_slots());
    parallel_for(
        count,
        [&](std::size_t slot, std::size_t begin, std::size_t end) {
            Failure& failure = failures[slot];
            // The failure is tested before each patch, including the first of a new range, so a
            // slot that has failed passes through its remaining ranges without fitting.
            for (std::size_t p = begin; p < end && failure.patch == kNoPatch; ++p) {
                // An exception that left the job would make the pool skip ranges not yet started
                // and rethrow whichever came first in time. Catching it here lets the other slots
                // go on, so that the choice can be made by patch number.
                try {
                    if (std::optional<KernelError> error = fit(p)) failure = Failure{p, *error, nullptr};
                } catch (...) {
                    failure = Failure{p, std::nullopt, std::current_exception()};
                }
            }
        },
        static_cast<std::size_t>(threads));
    // If slot 0 failed at patch 7 and slot 2 at patch 4, patch 4 is reported, although patch 7 may
    // have failed sooner.
    const auto first = std::min_element(failures.begin(), failures.end(),
                                        [](const Failure& a, const Failure& b) { return a.patch < b.patch; });
    if (first == failures.end() || first->patch == kNoPatch) return std::nullopt;
    // Rethrown on the calling thread, after parallel_for has returned and no range is running.
    if (first->fault) std::rethrow_exception(first->fault);
    return first->error;
}

// Counts flags equal to exactly 1, so it suits masks that hold only 0 and 1.
std::size_t count_flags(const Buffer<Flag>& flags) {
    return static_cast<std::size_t>(std::count(flags.begin(), flags.end(), Flag{1}));
}

// The least-squares plane of the selected points, sums in point order.
std::optional<CentredPlane> fit_selected(const Buffer<double>& dx, const Buffer<double>& dy, const Elements<double>& z,
                                         const Buffer<Flag>& selected, std::size_t count) {
    // `count` is handed on and not recounted, so it must equal the number of set flags in
    // `selected`. The x and y are offsets from the centre while z is as given.
    NormalSums sums;
    for (std::size_t i = 0; i < dx.size(); ++i) {
        if (selected[i] != 0) sums.add(dx[i], dy[i], z[i]);
    }
    return solve_plane_normal_equations(normal_equations(sums, count));
}

}  // namespace

// There are three outcomes: an error from the iteration, an empty optional when no plane can be
// had, or a fit. `keep` is cleared at the start and filled only at the very end, so it stays all 0
// in the first two.
Expected<std::optional<TerrainFit>> uls_terrain_fit(const Elements<double>& x, const Elements<double>& y,
                                                    const Elements<double>& z, std::uint64_t max_rounds, Flag* keep) {
    const std::size_t n = x.size();
    std::fill_n(keep, n, Flag{0});
    Buffer<Flag> finite(n);
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // One non-finite coordinate takes the whole point out. Its flag stays 0 here and its
        // residual is never added to the rms.
        finite[i] = (is_finite(x[i]) && is_finite(y[i]) && is_finite(z[i])) ? 1 : 0;
        count += finite[i];
    }
    if (count < kMinPoints) return std::optional<TerrainFit>();

    // The centre: the medians of the finite points' x and y, gathered in point order.
    Buffer<double> gathered(count), work(count);
    // Both buffers are reused by the two calls below, which is possible because they run one after
    // the other. `gathered` has exactly `count` entries, the number of finite flags, so each call
    // fills it completely.
    const auto finite_median = [&](const Elements<double>& values) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (finite[i] != 0) gathered[k++] = values[i];
        }
        return median(std::span<const double>(gathered), std::span<double>(work));
    };
    // The centre is found once, from all finite points, and does not move when the selection
    // changes. The offsets therefore hold for each round, and the coefficients of successive
    // planes refer to the same origin.
    const double cx = finite_median(x);
    const double cy = finite_median(y);
    Buffer<double> dx(n), dy(n);
    for (std::size_t i = 0; i < n; ++i) {
        dx[i] = x[i] - cx;
        dy[i] = y[i] - cy;
    }

    // A copy, because the selection is replaced from round to round while `finite` is passed
    // unchanged to each iteration.
    Buffer<Flag> selection(finite);
    std::optional<CentredPlane> plane = fit_selected(dx, dy, z, selection, count);
    if (!plane) return std::optional<TerrainFit>();
    const ArrayView<double> dx_view(dx.data(), n, true), dy_view(dy.data(), n, true), z_view(z.bytes(), n, true);
    const ArrayView<Flag> finite_view(finite.data(), n, true);
    std::uint64_t rounds = 0;
    bool converged = false;
    // With max_rounds 0 the plane through all finite points is returned, with rounds 0 and
    // converged false.
    while (rounds < max_rounds) {
        const double coef[3] = {plane->b0, plane->b1, plane->b2};
        Expected<Buffer<Flag>> next =
            uls_terrain_plane_iteration(dx_view, dy_view, z_view, finite_view,
                                        ArrayView<Flag>(selection.data(), n, true), ArrayView<double>(coef, 3, true));
        // Counted before the result is examined, so the round that finds no change counts too. If
        // round 1 changes the selection and round 2 repeats it, rounds is 2 and converged is true;
        // with max_rounds 1 the same points give rounds 1 and converged false.
        ++rounds;
        if (!next) return next.error();
        // An unchanged selection needs no new fit, since `plane` is already its least-squares
        // plane.
        if (*next == selection) {
            converged = true;
            break;
        }
        const std::size_t next_count = count_flags(*next);
        // Too few left: the selection and its plane stand.
        if (next_count < kMinPoints) break;
        // Selection, count and plane have to change together: the rms below divides by `count` and
        // measures the selection against `plane`.
        selection = std::move(*next);
        count = next_count;
        plane = fit_selected(dx, dy, z, selection, count);
        // A refit that cannot be solved gives no fit at all; the plane of the round before is not
        // used in its place.
        if (!plane) return std::optional<TerrainFit>();
    }

    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (selection[i] == 0) continue;
        const double e = centred_residual(*plane, dx[i], dy[i], z[i]);
        squares += e * e;
    }
    std::copy(selection.begin(), selection.end(), keep);
    // The divisor is the number of selected points, at least three here, and not the degrees of
    // freedom. Residuals 0.1, -0.1 and 0.2 give sqrt(0.06 / 3), about 0.141.
    const double rms = std::sqrt(squares / static_cast<double>(count));
    return std::optional<TerrainFit>(TerrainFit{*plane, cx, cy, rms, count, rounds, converged});
}

Expected<SurfacePatchFits> surface_robust_plane_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                                        const ArrayView<double>& z,
                                                        const ArrayView<std::int64_t>& offsets, bool asymmetric_high,
                                                        std::uint64_t threads) {
    // `checked` owns the views that `patches` refers to, and the job reads them from several
    // threads, so it must live until fit_patches returns.
    const Expected<Patches> checked = checked_patches(x, y, z, offsets);
    if (!checked) return checked.error();
    const Patches& patches = *checked;
    SurfacePatchFits out{patch_planes(patches.count()), Buffer<Flag>(patches.x.size())};
    const std::optional<KernelError> failed =
        fit_patches(patches.count(), threads, [&](std::size_t p) -> std::optional<KernelError> {
            Expected<std::optional<RobustPlaneFit>> fit = surface_robust_plane_experimental(
                patches.view(patches.x, p), patches.view(patches.y, p), patches.view(patches.z, p), asymmetric_high);
            if (!fit) return fit.error();
            // The patch's own stretch of the flat mask. Stretches of different patches do not
            // overlap, so threads write them without a lock.
            Flag* mask = out.mask.data() + patches.begin(p);
            if (!*fit) {
                set_not_fitted(out.planes, p);
                // The mask is not filled when it is allocated, so a patch without a fit has to
                // clear its own rows.
                std::fill_n(mask, patches.size(p), Flag{0});
                return std::nullopt;
            }
            const RobustPlaneFit& f = **fit;
            set_plane(out.planes, p, CentredPlane{f.b0, f.b1, f.b2}, f.cx, f.cy, f.rms);
            std::copy(f.mask.begin(), f.mask.end(), mask);
            return std::nullopt;
        });
    // One failed patch discards the whole batch, including the patches that were fitted.
    if (failed) return *failed;
    return out;
}

Expected<TerrainPatchFits> uls_terrain_fit_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                                   const ArrayView<double>& z, const ArrayView<std::int64_t>& offsets,
                                                   std::uint64_t max_rounds, std::uint64_t threads) {
    const Expected<Patches> checked = checked_patches(x, y, z, offsets);
    if (!checked) return checked.error();
    const Patches& patches = *checked;
    const std::size_t count = patches.count();
    TerrainPatchFits out{patch_planes(count), Buffer<std::int64_t>(count), Buffer<std::int64_t>(count),
                         Buffer<Flag>(count), Buffer<Flag>(patches.x.size())};
    const std::optional<KernelError> failed =
        fit_patches(count, threads, [&](std::size_t p) -> std::optional<KernelError> {
            // uls_terrain_fit writes straight into the patch's stretch of the mask and clears it
            // first, so the branch for no fit leaves the mask alone.
            Expected<std::optional<TerrainFit>> fit =
                uls_terrain_fit(patches.rows(patches.x, p), patches.rows(patches.y, p), patches.rows(patches.z, p),
                                max_rounds, out.mask.data() + patches.begin(p));
            if (!fit) return fit.error();
            if (!*fit) {
                set_not_fitted(out.planes, p);
                out.kept[p] = 0;
                // Reported as 0 even when rounds had run before a refit could not be solved.
                out.rounds[p] = 0;
                out.converged[p] = 0;
                return std::nullopt;
            }
            const TerrainFit& f = **fit;
            set_plane(out.planes, p, f.plane, f.cx, f.cy, f.rms);
            out.kept[p] = static_cast<std::int64_t>(f.kept);
            out.rounds[p] = static_cast<std::int64_t>(f.rounds);
            out.converged[p] = f.converged ? 1 : 0;
            return std::nullopt;
        });
    if (failed) return *failed;
    return out;
}

namespace {

// The 90th percentile of a half-normal distribution over its median.
constexpr double kHalfNormalSpread = 1.6448536269514722 / 0.6744897501960817;

// The fewest residuals whose shape is read: three beyond their 10th percentile.
constexpr std::size_t kLowerPoints = 30;

// Both the band's own statistics, passed in as the fallback, and the result of ground_noise take
// this form.
struct RobustCentre {
    double centre, scale;
};

// The centre and scale of the ground's noise read from below (see
// ground_band_patches): the lowest finite residual r from `centre` to
// `above` scales over it with at least kLowerPoints residuals at or below
// it whose 10th percentile lies at most kHalfNormalSpread times as far
// below r as their median does; the band's own centre and scale where none
// does.
RobustCentre ground_noise(const Buffer<double>& residual, RobustCentre band, double above, double floor) {
    Buffer<double> ordered;
    ordered.reserve(residual.size());
    for (const double r : residual) {
        // Non-finite values must go before the sort, because NaN has no place in the ordering that
        // std::sort relies on.
        if (std::isfinite(r)) ordered.push_back(r);
    }
    std::sort(ordered.begin(), ordered.end());
    for (std::size_t k = 0; k < ordered.size(); ++k) {
        const std::size_t count = k + 1;
        // Candidates too low or with too few residuals are passed over, as later ones may qualify.
        // A NaN centre fails the comparison for all of them, so the band is returned.
        if (count < kLowerPoints || !(ordered[k] >= band.centre)) continue;
        // The residuals ascend, so once one lies too high the rest do too and the search can end.
        if (!(ordered[k] <= band.centre + above * band.scale)) break;
        // With 30 residuals these are entries 3 and 14 counted from 0. If r is 0.10 and the median
        // 0.06, the distance is 0.04 and the ratio about 2.439, so the 10th percentile must be no
        // lower than about 0.0025. A longer tail below r fails the test.
        const double tenth = ordered[count / 10], middle = ordered[(count - 1) / 2];
        if (!((ordered[k] - tenth) <= kHalfNormalSpread * (ordered[k] - middle))) continue;
        // The factor 1.4826 turns a median distance into a standard deviation for normal noise. A
        // distance of 0.04 gives about 0.059, and the floor keeps the scale from collapsing when
        // the residuals are nearly equal.
        const double spread = (ordered[k] - middle) * 1.4826;
        return RobustCentre{ordered[k], spread > floor ? spread : floor};
    }
    return band;
}

// The band of one patch of n points (see ground_band_patches) into `keep`;
// false when the seeds give no plane.
Expected<bool> ground_band(const Elements<double>& xs, const Elements<double>& ys, const Elements<double>& zs,
                           const Flag* seed, const Flag* candidate, double below, double above, double scale_floor,
                           double least_cut_share, Flag* keep) {
    const std::size_t n = xs.size();
    std::fill_n(keep, n, Flag{0});
    const ArrayView<double> x(xs.bytes(), n, true), y(ys.bytes(), n, true), z(zs.bytes(), n, true);
    std::size_t seeds = 0;
    for (std::size_t i = 0; i < n; ++i) seeds += seed[i] != 0 ? 1 : 0;
    // The seeds are packed together in point order, so entry k of the fit's mask belongs to the
    // k-th seed and not to point k.
    Buffer<double> sx(seeds), sy(seeds), sz(seeds);
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        if (seed[i] == 0) continue;
        sx[k] = xs[i];
        sy[k] = ys[i];
        sz[k++] = zs[i];
    }
    Expected<std::optional<RobustPlaneFit>> fit = surface_robust_plane_experimental(
        ArrayView<double>(sx.data(), seeds, true), ArrayView<double>(sy.data(), seeds, true),
        ArrayView<double>(sz.data(), seeds, true), true);
    if (!fit) return fit.error();
    // Returned with `keep` all 0; the caller then leaves the patch out of the vote.
    if (!*fit) return false;
    const RobustPlaneFit& f = **fit;
    // The seeds the fit kept, among the patch's points.
    Buffer<Flag> lows(n), every(n);
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        every[i] = 1;
        // `k` moves on only at a seed, which undoes the packing above and puts each mask entry
        // back on its own point.
        lows[i] = seed[i] != 0 ? f.mask[k++] : Flag{0};
    }
    // The plane z = c0·x + c1·y + c2 in the patch's coordinates.
    const double coef[3] = {f.b0, f.b1, f.b2 - f.b0 * f.cx - f.b1 * f.cy};
    Expected<Buffer<Flag>> band =
        uls_terrain_plane_iteration(x, y, z, ArrayView<Flag>(every.data(), n, true),
                                    ArrayView<Flag>(lows.data(), n, true), ArrayView<double>(coef, 3, true));
    if (!band) return band.error();
    Buffer<double> residual(n), banded(count_flags(*band));
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        // Computed for every point and not just the band's, since ground_noise and the final cut
        // read them all. A non-finite coordinate gives a non-finite residual.
        residual[i] = zs[i] - ((coef[0] * xs[i] + coef[1] * ys[i]) + coef[2]);
        if ((*band)[i] != 0) banded[k++] = residual[i];
    }
    Expected<RobustStats> stats =
        robust_stats_mask(ArrayView<double>(banded.data(), banded.size(), true), scale_floor, below, above);
    if (!stats) return stats.error();
    // Only the centre and scale are replaced; `below` and `above` then apply to the new pair as
    // they did to the old.
    const RobustCentre noise = ground_noise(residual, RobustCentre{stats->median, stats->scale}, above, scale_floor);
    const double low = noise.centre - below * noise.scale;
    const double high = noise.centre + above * noise.scale;
    // Too few candidates above the band: the ground's own roughness, not
    // cover; the patch votes for the labels as they are.
    std::size_t candidates = 0, cut = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (candidate[i] == 0) continue;
        ++candidates;
        if (residual[i] > high) ++cut;
    }
    // With 200 candidates and a share of 0.05, 9 points above the band keep the labels and 10
    // apply the band. Without candidates, or with a share of 0, the comparison is 0 < 0 or cut <
    // 0, so the band is applied.
    if (static_cast<double>(cut) < least_cut_share * static_cast<double>(candidates)) {
        std::copy_n(candidate, n, keep);
        return true;
    }
    // The band is applied to all points of the patch, so it can add points that were not
    // candidates. A NaN residual fails both comparisons and is left out.
    for (std::size_t i = 0; i < n; ++i) keep[i] = (residual[i] >= low && residual[i] <= high) ? 1 : 0;
    return true;
}

}  // namespace

Expected<GroundBands> ground_band_patches(const ArrayView<double>& x, const ArrayView<double>& y,
                                          const ArrayView<double>& z, const ArrayView<Flag>& seed,
                                          const ArrayView<Flag>& candidate, const ArrayView<std::int64_t>& cell,
                                          std::uint64_t cells, const ArrayView<std::int64_t>& quads, double step,
                                          double below, double above, double scale_floor, double least_cut_share,
                                          std::uint64_t threads) {
    auto viewed = view_elements(x, y, z, seed, candidate, cell, quads);
    if (!viewed) return viewed.error();
    const auto& [xs, ys, zs, seeded, candidates, cell_of, quartered] = *viewed;
    const std::size_t n = xs.size();
    if (ys.size() != n || zs.size() != n || seeded.size() != n || candidates.size() != n || cell_of.size() != n) {
        return value_error("x, y, z, seed, candidate and cell must have equal length");
    }
    // Written as a negated range so that NaN is rejected as well.
    if (!(least_cut_share >= 0.0 && least_cut_share <= 1.0)) {
        return value_error("least_cut_share must lie in 0 to 1");
    }
    if (quartered.size() % 4 != 0) return value_error("quads must hold four cells per patch");
    if (!(std::isfinite(step) && step > 0)) return value_error("step must be finite and > 0");
    // Keeps 4 * cell_count, the size of `taken` below, from overflowing.
    if (cells > std::numeric_limits<std::size_t>::max() / 4) return value_error("cells is too large");
    const std::size_t cell_count = static_cast<std::size_t>(cells);
    const auto in_lattice = [&](std::int64_t c) { return c >= 0 && static_cast<std::uint64_t>(c) < cells; };
    // The points by cell, in point order within a cell (a counting sort).
    Buffer<std::int64_t> first(cell_count + 1);
    std::fill(first.begin(), first.end(), std::int64_t{0});
    for (std::size_t i = 0; i < n; ++i) {
        if (!in_lattice(cell_of[i])) return value_error("cell must lie in 0 to cells - 1");
        // Counts are stored one place up, so that the running sum turns first[c] and first[c + 1]
        // into the start and end of cell c. Points in cells 2, 0, 2 of three give 0, 1, 0, 2, then
        // 0, 1, 1, 3, and the order of points becomes 1, 0, 2.
        ++first[static_cast<std::size_t>(cell_of[i]) + 1];
    }
    for (std::size_t c = 0; c < cell_count; ++c) first[c + 1] += first[c];
    // `next` is a moving copy of the starts; `first` must stay as it is because quarter_rows reads
    // the cell bounds from it.
    Buffer<std::int64_t> order(n), next(cell_count);
    std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(cell_count), next.begin());
    for (std::size_t i = 0; i < n; ++i)
        order[static_cast<std::size_t>(next[static_cast<std::size_t>(cell_of[i])]++)] = static_cast<std::int64_t>(i);
    // Each cell is one quarter of at most one patch: the patches' writes never meet.
    Buffer<Flag> taken(4 * cell_count);
    std::fill(taken.begin(), taken.end(), Flag{0});
    for (std::size_t i = 0; i < quartered.size(); ++i) {
        if (!in_lattice(quartered[i])) return value_error("quads must lie in 0 to cells - 1");
        // A cell may appear in up to four patches, once as each quarter. The flag is kept per
        // quarter and cell, so only a repeat in the same quarter is refused.
        Flag& slot = taken[(i % 4) * cell_count + static_cast<std::size_t>(quartered[i])];
        if (slot != 0) return value_error("a cell must be the same quarter of one patch only");
        slot = 1;
    }
    const std::size_t count = quartered.size() / 4;
    // Per quarter and sorted point: in a fitted patch, and kept by its band.
    Buffer<Flag> fitted(count), covered(4 * n), keep(4 * n);
    std::fill(covered.begin(), covered.end(), Flag{0});
    std::fill(keep.begin(), keep.end(), Flag{0});
    // Gives the range of sorted positions for quarter q of patch p. These are positions in
    // `order`, not point numbers, and `covered` and `keep` are indexed by them too.
    const auto quarter_rows = [&](std::size_t p, std::size_t q) {
        const std::size_t c = static_cast<std::size_t>(quartered[4 * p + q]);
        return std::pair{static_cast<std::size_t>(first[c]), static_cast<std::size_t>(first[c + 1])};
    };
    const std::optional<KernelError> failed =
        fit_patches(count, threads, [&](std::size_t p) -> std::optional<KernelError> {
            std::size_t size = 0;
            for (std::size_t q = 0; q < 4; ++q) {
                const auto [begin, end] = quarter_rows(p, q);
                size += end - begin;
            }
            Buffer<double> px(size), py(size), pz(size);
            Buffer<Flag> ps(size), pc(size), kept(size);
            for (std::size_t q = 0, k = 0; q < 4; ++q) {
                const auto [begin, end] = quarter_rows(p, q);
                for (std::size_t j = begin; j < end; ++j, ++k) {
                    const std::size_t i = static_cast<std::size_t>(order[j]);
                    px[k] = xs[i];
                    py[k] = ys[i];
                    pz[k] = zs[i];
                    ps[k] = seeded[i];
                    pc[k] = candidates[i];
                }
            }
            // Elements is built from a byte pointer, hence the cast; the views refer to this
            // patch's local buffers and are used only while those live.
            const auto elements = [size](const Buffer<double>& values) {
                return Elements<double>(reinterpret_cast<const unsigned char*>(values.data()), size);
            };
            Expected<bool> band = ground_band(elements(px), elements(py), elements(pz), ps.data(), pc.data(), below,
                                              above, scale_floor, least_cut_share, kept.data());
            if (!band) return band.error();
            fitted[p] = *band ? 1 : 0;
            // The patch's `covered` entries stay 0, so it carries no weight in the vote, which
            // differs from voting against its points.
            if (!*band) return std::nullopt;
            // The quarters must be walked in the same order as when the points were gathered, or
            // kept[k] would land on another point.
            for (std::size_t q = 0, k = 0; q < 4; ++q) {
                const auto [begin, end] = quarter_rows(p, q);
                for (std::size_t j = begin; j < end; ++j, ++k) {
                    covered[q * n + j] = 1;
                    keep[q * n + j] = kept[k];
                }
            }
            return std::nullopt;
        });
    if (failed) return *failed;
    // The votes, per sorted point; results in point order.
    GroundBands out{std::move(fitted), Buffer<Flag>(n), Buffer<Flag>(n)};
    // Starts only after every patch is done, because fit_patches returns no sooner. `order` holds
    // each point once, so no two ranges write the same result.
    parallel_for(
        n,
        [&](std::size_t, std::size_t begin, std::size_t end) {
            for (std::size_t j = begin; j < end; ++j) {
                const std::size_t i = static_cast<std::size_t>(order[j]);
                const double gx = xs[i] / step, gy = ys[i] / step;
                const double fx = gx - std::floor(gx), fy = gy - std::floor(gy);
                double weight = 0.0, kept = 0.0;
                for (std::size_t q = 0; q < 4; ++q) {
                    // The weight rises towards the patch's node. With fx 0.25 and fy 0.5 the four
                    // quarters weigh 0.125, 0.375, 0.125 and 0.375, which add up to 1 when all
                    // four patches are fitted.
                    const double w = ((q % 2 == 1) ? 1.0 - fx : fx) * ((q / 2 == 1) ? 1.0 - fy : fy);
                    const double in = covered[q * n + j] != 0 ? w : 0.0;
                    weight += in;
                    kept += keep[q * n + j] != 0 ? in : 0.0;
                }
                out.covered[i] = weight > 0.0 ? 1 : 0;
                // A tie counts as ground: if quarters 0 and 1 of that example keep the point, 0.5
                // of 1 is enough. A point with no weight compares 0 with 0 and also gets 1, so
                // `covered` has to be read beside this flag.
                out.ground[i] = kept >= 0.5 * weight ? 1 : 0;
            }
        },
        static_cast<std::size_t>(threads));
    return out;
}

std::uint64_t patch_threads() { return pool_slots(); }

}  // namespace korval
