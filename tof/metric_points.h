#pragma once

namespace krel::toflib {

// The length of one unit of the module's numbers, in metres.
//
// The module states no unit, but its numbers share one. The geometry places
// every output pixel on a reference plane at a depth of 199.17 units
// (the 39,668.6875 under the square root), spreads the pulses of a line over
// 358.42 units and the lines over 190.64, and a range value equal to the
// pixel's reference distance gives z = 0 while the clamp lets a range reach
// 100 units past it: range values, reference distances, x, y and z are
// lengths in one unit. Which length is not stated anywhere; the millimetre
// is taken, the convention for 16-bit time-of-flight range counts (0 to
// 65.535 m, the unit of 16-bit depth images), which makes the point
// record's integers millimetres. Should a module count other units, this
// constant is the one place to change.
inline constexpr float kModuleUnitMetres = 0.001f;

}  // namespace krel::toflib
