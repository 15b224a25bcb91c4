// The elements of all of a kernel's array views at once, taken in argument
// order: the first view that refuses (a non-contiguous array) ends it, and
// the views after it are not asked.
#pragma once

#include <optional>
#include <tuple>

#include "common/array_view.hpp"
#include "common/kernel_error.hpp"

namespace korval {

// auto viewed = view_elements(x, y); if (!viewed) return viewed.error();
// const auto& [xs, ys] = *viewed;
template <class... T>
Expected<std::tuple<Elements<T>...>> view_elements(const ArrayView<T>&... views) {
    std::tuple<Elements<T>...> taken;
    std::optional<KernelError> refused;
    auto take = [&refused](const auto& view, auto& slot) {
        auto elements = view.elements();
        if (!elements) {
            refused = elements.error();
            return false;
        }
        slot = *elements;
        return true;
    };
    std::apply([&](auto&... slots) { (take(views, slots) && ...); }, taken);
    if (refused) return *refused;
    return taken;
}

}  // namespace korval
