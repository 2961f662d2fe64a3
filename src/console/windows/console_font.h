// The console's fonts. Its windows were laid out for Arial, which Liberation
// Sans serves with the same metrics. A font height of the console is a cell
// height in pixels (ascent plus descent), not an em size: the font is made at
// the pixel size whose cell comes nearest that height without passing it.
#pragma once

#include <QFont>

namespace zlv::console {

inline constexpr const char* kArialFamily = "Liberation Sans";

// Arial of cell height `height` pixels and weight `weight` (100 to 900).
QFont ArialFont(int height, int weight);

}  // namespace zlv::console
