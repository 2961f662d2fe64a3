#include "console/windows/window_parts.h"

#include <QCheckBox>
#include <QPainter>
#include <QSvgRenderer>

#include "console/windows/console_font.h"
#include "console/windows/settings_services.h"

namespace zlv::console {

QFont SettingsFont() { return ArialFont(15, 300); }

QCheckBox* LeftTextBox(QWidget* parent, std::u16string_view text, int x, int y, int w, int h) {
  auto* box = Place(new QCheckBox(ToQ(text), parent), x, y, w, h);
  box->setLayoutDirection(Qt::RightToLeft);
  return box;
}

void PaintTexts(QPainter& painter, std::initializer_list<PaintedText> texts) {
  const QFontMetrics metrics(painter.font());
  for (const PaintedText& line : texts) {
    painter.setPen(line.colour);
    painter.drawText(QPoint(line.x, line.y + metrics.ascent()), ToQ(line.text));
  }
}

void PaintPicture(QPainter& painter, int id, const QRect& place) {
  QSvgRenderer renderer(QStringLiteral(":/console/%1.svg").arg(id));
  if (renderer.isValid()) renderer.render(&painter, QRectF(place));
}

}  // namespace zlv::console
