// Small pieces the settings and information windows are made of: a control
// at its client place, a check box with its text left of the box, texts and
// pictures painted at their places.
#pragma once

#include <initializer_list>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QRect>

class QCheckBox;
class QPainter;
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
};
// Draws each text with its cell's top-left corner at its place, on a
// transparent background.
void PaintTexts(QPainter& painter, std::initializer_list<PaintedText> texts);

// Draws the console picture `id` (a resource ":/console/<id>.svg") into `place`.
void PaintPicture(QPainter& painter, int id, const QRect& place);

}  // namespace zlv::console
