/*
 * Draws two pictures with plain painter calls, scaled to the rectangle given. Both functions save
 * the painter's state and restore it, so the caller's pen, brush and font are unchanged
 * afterwards.
 */
#include "console/windows/product_pictures.h"

#include <QPainterPath>

#include "console/windows/console_font.h"

namespace zlv::console {

void PaintProductLogo(QPainter& painter, const QRect& place) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(64, 128, 32));
  painter.drawRoundedRect(place, 6, 6);
  painter.setPen(Qt::white);
  // The letters take three fifths of the height in whole numbers: a place 40 high gives 24.
  QFont font = ArialFont(place.height() * 3 / 5, 700);
  painter.setFont(font);
  painter.drawText(place, Qt::AlignCenter, QStringLiteral("Zelvane"));
  painter.restore();
}

void PaintProductPicture(QPainter& painter, const QRect& place) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF r(place);
  // The power symbol: an open ring with a bar.
  QPen ring(QColor(5, 114, 5), r.width() / 9.0, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(ring);
  // In a 100 by 100 place the ring's box runs from 15 to 85 across and from 20 to 90 down.
  const QRectF circle = r.adjusted(r.width() * 0.15, r.height() * 0.2, -r.width() * 0.15, -r.height() * 0.1);
  // Angles are in sixteenths of a degree. The arc starts at 60 degrees and runs 300 clockwise to
  // 120, which leaves a 60-degree gap at the top for the bar.
  painter.drawArc(circle, 60 * 16, -300 * 16);
  painter.drawLine(QPointF(r.center().x(), r.top() + r.height() * 0.08), QPointF(r.center().x(), r.center().y()));
  // The leaf at the lower right.
  QPainterPath leaf;
  const QPointF base(r.left() + r.width() * 0.62, r.bottom() - r.height() * 0.05);
  const QPointF tip(r.right(), r.top() + r.height() * 0.55);
  leaf.moveTo(base);
  leaf.quadTo(QPointF(r.right(), r.bottom()), tip);
  leaf.quadTo(QPointF(r.left() + r.width() * 0.6, r.top() + r.height() * 0.6), base);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(110, 190, 60));
  painter.drawPath(leaf);
  painter.restore();
}

}  // namespace zlv::console
