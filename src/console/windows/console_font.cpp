#include "console/windows/console_font.h"

#include <QFontMetrics>

namespace zlv::console {

QFont ArialFont(int height, int weight) {
  QFont font(QString::fromLatin1(kArialFamily));
  font.setWeight(static_cast<QFont::Weight>(weight));
  // The em is a little smaller than the cell; search down from the height.
  int pixelSize = height;
  for (; pixelSize > 1; --pixelSize) {
    font.setPixelSize(pixelSize);
    if (QFontMetrics(font).height() <= height) break;
  }
  font.setPixelSize(pixelSize);
  return font;
}

}  // namespace zlv::console
