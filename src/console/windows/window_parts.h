// Small pieces the settings and information windows are made of: a control
// at its client place, a check box with its text left of the box, texts and
// pictures painted at their places.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QRect>

class QCheckBox;
class QPainter;
class QTreeWidget;
class QWidget;

namespace zlv::console {

// The windows' Arial of height 15, weight 300.
QFont SettingsFont();

template <class W>
W* Place(W* widget, int x, int y, int w, int h) {
  widget->setGeometry(x, y, w, h);
  return widget;
}

// A check box whose text stands left of its box.
QCheckBox* LeftTextBox(QWidget* parent, std::u16string_view text, int x, int y, int w, int h);

struct PaintedText {
  std::u16string_view text;
  int x, y;
  QColor colour = Qt::black;
  // When set, the x the text ends before (the inner edge of the frame it
  // stands in): where the painter's font would run past it, the text takes
  // a smaller one.
  int right = 0;
};
// Draws each text with its cell's top-left corner at its place, on a
// transparent background.
void PaintTexts(QPainter& painter, std::span<const PaintedText> texts);
void PaintTexts(QPainter& painter, std::initializer_list<PaintedText> texts);
// The font a painted text is drawn in: the painter's own, or a smaller one
// where the text would run past its right bound.
QFont PaintedFont(const QFont& font, const PaintedText& line);

// `font`, a pixel smaller at a time down to 9 pixels, until `text` takes no
// more than `width` pixels.
QFont FontToFit(QFont font, const QString& text, int width);

// Gives `list` the font `font`, a pixel smaller at a time down to 9 pixels,
// until every cell of its rows shows whole: no column's rows ask for more
// than the column's width (the columns keep their widths).
void FitListFont(QTreeWidget& list, QFont font);

// Draws the console picture `id` (a resource ":/console/<id>.svg") into `place`.
void PaintPicture(QPainter& painter, int id, const QRect& place);

}  // namespace zlv::console
