#include "console/windows/window_parts.h"

#include <algorithm>

#include <QCheckBox>
#include <QFontInfo>
#include <QPainter>
#include <QSvgRenderer>
#include <QTreeWidget>

#include "console/windows/console_font.h"
#include "console/windows/settings_services.h"

namespace zlv::console {

QFont SettingsFont() { return ArialFont(15, 300); }

QCheckBox* LeftTextBox(QWidget* parent, std::u16string_view text, int x, int y, int w, int h) {
  auto* box = Place(new QCheckBox(ToQ(text), parent), x, y, w, h);
  box->setLayoutDirection(Qt::RightToLeft);
  // Never narrower than text and box need: a longer text would be cut at
  // its start. The box paints its background over the frame of a group box
  // it heads.
  box->ensurePolished();
  box->resize(std::max(w, box->sizeHint().width()), h);
  box->setAutoFillBackground(true);
  return box;
}

namespace {
constexpr int kSmallestFittedFontPixels = 9;
}  // namespace

QFont FontToFit(QFont font, const QString& text, int width) {
  while (font.pixelSize() > kSmallestFittedFontPixels && QFontMetrics(font).horizontalAdvance(text) > width)
    font.setPixelSize(font.pixelSize() - 1);
  return font;
}

void FitListFont(QTreeWidget& list, QFont font) {
  // The width the tree asks of a column for its rows (text, icon and the
  // item's margins, as it draws them); public where the item view declares it.
  const QAbstractItemView& view = list;
  const auto cut = [&] {
    for (int column = 0; column < list.columnCount(); ++column)
      if (view.sizeHintForColumn(column) > list.columnWidth(column)) return true;
    return false;
  };
  // A font given in points steps down in pixels too.
  if (font.pixelSize() < 0) font.setPixelSize(QFontInfo(font).pixelSize());
  list.setFont(font);
  while (font.pixelSize() > kSmallestFittedFontPixels && cut()) {
    font.setPixelSize(font.pixelSize() - 1);
    list.setFont(font);
  }
}

QFont PaintedFont(const QFont& font, const PaintedText& line) {
  return line.right > 0 ? FontToFit(font, ToQ(line.text), line.right - line.x) : font;
}

void PaintTexts(QPainter& painter, std::span<const PaintedText> texts) {
  const QFont font = painter.font();
  for (const PaintedText& line : texts) {
    const QFont lineFont = PaintedFont(font, line);
    painter.setFont(lineFont);
    painter.setPen(line.colour);
    painter.drawText(QPoint(line.x, line.y + QFontMetrics(lineFont).ascent()), ToQ(line.text));
  }
  painter.setFont(font);
}

void PaintTexts(QPainter& painter, std::initializer_list<PaintedText> texts) {
  PaintTexts(painter, std::span<const PaintedText>(texts.begin(), texts.size()));
}

void PaintPicture(QPainter& painter, int id, const QRect& place) {
  QSvgRenderer renderer(QStringLiteral(":/console/%1.svg").arg(id));
  if (renderer.isValid()) renderer.render(&painter, QRectF(place));
}

}  // namespace zlv::console
