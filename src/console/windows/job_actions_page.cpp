/*
 * Lays out the controls for a job's actions and moves their values to and from a JobRecord. Two
 * check boxes govern dependent controls: power off enables the idle time, type and sensor
 * controls, and the scheme box enables the scheme list. Load only adds what a job has switched on,
 * so the page has to be Reset before it, while StoreInto writes each action field.
 */
#include "console/windows/job_actions_page.h"

#include <algorithm>
#include <initializer_list>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>

#include "console/windows/job_window_parts.h"
#include "console/windows/window_parts.h"

namespace zlv::console {

using namespace job_parts;

JobActionsPage::JobActionsPage(QWidget* parent) : QWidget(parent) {
  setFixedSize(kPageRect.size());
  Place(new QGroupBox(QStringLiteral("General Actions"), this), 8, 2, 701, 150);
  Place(new QGroupBox(this), 14, 52, 689, 56);
  c_.wakeUp = Place(new QCheckBox(QStringLiteral("Wake Up from Standby"), this), 24, 24, 200, 20);
  c_.powerOff = Place(new QCheckBox(QStringLiteral("Enable Power Off **"), this), 20, 72, 156, 20);
  Place(new QLabel(QStringLiteral("Upon Idleness Of :"), this), 184, 72, 112, 20);
  c_.idle = Place(new QComboBox(this), 296, 70, 80, 22);
  c_.type = Place(new QComboBox(this), 380, 70, 88, 22);
  c_.appSensor = Place(new QCheckBox(QStringLiteral("Enable Application Sensor Policy "), this), 472, 72, 222, 20);
  c_.applyScheme = Place(new QCheckBox(QStringLiteral("Select Power Scheme"), this), 24, 118, 170, 20);
  c_.scheme = Place(new QComboBox(this), 200, 116, 240, 22);
  // Right-to-left layout puts the box to the right of its text.
  for (QCheckBox* box : {c_.wakeUp, c_.powerOff, c_.appSensor, c_.applyScheme}) box->setLayoutDirection(Qt::RightToLeft);
  // The order of the entries matters: StoreInto and Load convert between list positions and
  // minutes or type names.
  for (std::u16string_view label : IdleLabels()) c_.idle->addItem(Q(label));
  for (std::u16string_view type : kPowerOffTypes) c_.type->addItem(Q(type));
  ColouredLine(this, u" *  Please check  'Enable Job'  check box to activate and run the scheduled job.", kRed, 10, 160,
               700);
  ColouredLine(this,
               u"**  Power Off option will be tried after specified idleness duration, in case the system is not idle "
               u"at the scheduled time",
               kGreen, 10, 184, 700);
  ColouredLine(this, u"     and also this condition is applicable only on systems where snooze settings is not set.",
               kGreen, 10, 202, 700);

  connect(c_.powerOff, &QCheckBox::toggled, this, [this](bool on) {
    // Disabling keeps the sensor box's tick; StoreInto ignores it while power off is unticked.
    for (QWidget* w : std::initializer_list<QWidget*>{c_.idle, c_.type, c_.appSensor}) w->setEnabled(on);
  });
  connect(c_.applyScheme, &QCheckBox::toggled, this, [this](bool on) { c_.scheme->setEnabled(on); });
  Reset();
}

void JobActionsPage::SetSchemeNames(const std::vector<std::u16string>& names) {
  // Kept in the same order as the list's entries, so that a position found in schemes_ in Load is
  // also the list's index.
  schemes_ = names;
  c_.scheme->clear();
  for (const std::u16string& name : names) c_.scheme->addItem(Q(name));
}

void JobActionsPage::Reset() {
  for (QCheckBox* box : {c_.powerOff, c_.wakeUp, c_.applyScheme, c_.appSensor}) box->setChecked(false);
  // Needed besides the toggled handlers, which do not fire for a box that was already unticked, as
  // on the constructor's first call.
  for (QWidget* w : std::initializer_list<QWidget*>{c_.idle, c_.type, c_.scheme, c_.appSensor}) w->setEnabled(false);
  c_.wakeUp->setEnabled(true);
  c_.idle->setCurrentIndex(0);
  c_.type->setCurrentIndex(0);
  // Index 0 exists only if the list has entries; -1 selects nothing.
  c_.scheme->setCurrentIndex(c_.scheme->count() > 0 ? 0 : -1);
}

void JobActionsPage::EnableWakeUp(bool enabled) {
  // Unticked as well as disabled, because StoreInto reads the tick whether or not the box is
  // enabled.
  if (!enabled) c_.wakeUp->setChecked(false);
  c_.wakeUp->setEnabled(enabled);
}

void JobActionsPage::StoreInto(JobRecord& job) const {
  job.WakeUp = c_.wakeUp->isChecked();
  job.PowerOffFlag = false;
  job.IdleLabel.clear();
  job.IdleForMinutes = 0;
  job.PowerOffType.clear();
  job.AppSensorFlag = false;
  if (c_.powerOff->isChecked()) {
    job.PowerOffFlag = true;
    job.IdleLabel = U(c_.idle->currentText());
    // An empty selection has index -1, which would become a huge number as size_t; max(0, -1)
    // gives 0, the first entry.
    job.IdleForMinutes = IdleMinutesOfIndex(static_cast<std::size_t>(std::max(0, c_.idle->currentIndex())));
    job.PowerOffType = U(c_.type->currentText());
    job.AppSensorFlag = c_.appSensor->isChecked();
  }
  job.ApplySchemeFlag = false;
  job.SchemeName.clear();
  if (c_.applyScheme->isChecked()) {
    job.ApplySchemeFlag = true;
    job.SchemeName = U(c_.scheme->currentText());
  }
}

void JobActionsPage::Load(const JobRecord& job) {
  c_.wakeUp->setChecked(job.WakeUp);
  if (job.PowerOffFlag) {
    // The tick fires the toggled handler, which enables the three controls set below.
    c_.powerOff->setChecked(true);
    c_.appSensor->setChecked(job.AppSensorFlag);
    // Minutes the list does not offer show as its nearest entry below.
    c_.idle->setCurrentIndex(static_cast<int>(IdleIndexOfMinutes(job.IdleForMinutes)));
    const std::vector<std::u16string> types(kPowerOffTypes.begin(), kPowerOffTypes.end());
    // An unknown type falls back to the first entry, whereas an unknown scheme below leaves the
    // list without a selection.
    c_.type->setCurrentIndex(static_cast<int>(SelectNameIndex(types, job.PowerOffType).value_or(0)));
  }
  if (job.ApplySchemeFlag) {
    c_.applyScheme->setChecked(true);
    const auto index = SelectNameIndex(schemes_, job.SchemeName);
    c_.scheme->setCurrentIndex(index ? static_cast<int>(*index) : -1);
  }
}

}  // namespace zlv::console
