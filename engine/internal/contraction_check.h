// The engine's check of its own build: whether the single-precision
// operations whose rounding decides the result are rounded one by one.
#pragma once

namespace keltrix {

// Runs the roughness and applyCycles stages on cases where a fused
// multiply-add gives other bits, and compares the bits. Cheap (a few hundred
// values), touches no shared state, and never throws.
bool productsStayUnfused() noexcept;

}  // namespace keltrix
