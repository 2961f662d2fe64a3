/*
 * Supplies the job scheduler's windows with shared building steps: conversions between the client
 * library's UTF-16 texts and times and Qt's types, and helpers that make labels and lists. The
 * widgets are created as children of the parent handed in, which then owns them, so callers keep
 * plain pointers.
 */
#include "console/windows/job_window_parts.h"

#include <QLabel>
#include <QPalette>
#include <QTreeWidget>

#include "console/windows/console_font.h"
#include "console/windows/console_tray.h"

namespace zlv::console::job_parts {

QString Q(std::u16string_view text) { return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())); }
std::u16string U(const QString& text) { return text.toStdU16String(); }

QFont ConsoleFont() { return ArialFont(15, 300); }

void Picture(QWidget* parent, int id, const QRect& place) {
  auto* label = new QLabel(parent);
  label->setGeometry(place);
  label->setPixmap(ConsoleIcon(id).pixmap(place.size()));
}

QLabel* ColouredLine(QWidget* parent, std::u16string_view text, QColor colour, int x, int y, int w) {
  auto* label = new QLabel(Q(text), parent);
  label->setGeometry(x, y, w, 16);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  return label;
}

QTreeWidget* ReportList(QWidget* parent, std::span<const char16_t* const> columns, std::span<const int> widths) {
  auto* list = new QTreeWidget(parent);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setAllColumnsShowFocus(true);
  QStringList headers;
  for (const char16_t* column : columns) headers << QString::fromUtf16(column);
  list->setHeaderLabels(headers);
  // The widths come after the headers, because setting the header labels creates the columns that
  // take them.
  for (std::size_t i = 0; i < widths.size(); ++i) list->setColumnWidth(static_cast<int>(i), widths[i]);
  return list;
}

int MarkOf(const QTreeWidget* list) {
  // The mark follows the current item, not the selection, so clearing the selection alone leaves
  // it unchanged.
  const QTreeWidgetItem* item = list->currentItem();
  return item == nullptr ? -1 : list->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item));
}

QTime TimeOf(const TimeOfDay& t) { return QTime(t.hour, t.minute, t.second); }
TimeOfDay TimeOfDayOf(const QTime& t) { return {t.hour(), t.minute(), t.second()}; }

}  // namespace zlv::console::job_parts
