// Small pieces the job scheduler's windows are made of: texts between the
// client library and Qt, coloured lines, the job and program lists, pictures,
// and the place of the Job Settings window's pages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QTime>

#include "console/client/job_table.h"

class QLabel;
class QTreeWidget;
class QWidget;

namespace zlv::console::job_parts {

// Where the Job Settings window's pages sit, in its client coordinates.
inline constexpr QRect kPageRect(13, 275, 717, 236);

inline constexpr QColor kRed(200, 48, 48);
inline constexpr QColor kGreen(33, 133, 33);

QString Q(std::u16string_view text);
std::u16string U(const QString& text);

// The console's Arial of height 15, weight 300.
QFont ConsoleFont();

// A picture of the console's resources at `place`.
void Picture(QWidget* parent, int id, const QRect& place);

// A line of text in `colour`, 16 pixels high.
QLabel* ColouredLine(QWidget* parent, std::u16string_view text, QColor colour, int x, int y, int w);

// A list of rows with one selected at a time, under the column headers given.
QTreeWidget* ReportList(QWidget* parent, std::span<const char16_t* const> columns, std::span<const int> widths);

// The list's selection mark: the current row, -1 for none.
int MarkOf(const QTreeWidget* list);

QTime TimeOf(const TimeOfDay& t);
TimeOfDay TimeOfDayOf(const QTime& t);

}  // namespace zlv::console::job_parts
