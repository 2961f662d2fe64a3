// The product's pictures, drawn by hand: the logo (the product name on a
// green band) and the product picture (a green leaf on a power symbol), as
// the update window and the About box show them.
#pragma once

#include <QPainter>
#include <QRect>

namespace zlv::console {

void PaintProductLogo(QPainter& painter, const QRect& place);
void PaintProductPicture(QPainter& painter, const QRect& place);

}  // namespace zlv::console
