/*
 * Turns the scheduled jobs' XML into column arrays and back. Reading loads a request or the
 * settings file into one DOM, counts the root's children, then looks up the numbered blocks of
 * each job by XPath and copies their leaves by position. Writing walks the same arrays and appends
 * elements in the order those positions expect, so the two halves must change together. A status
 * passed up from the block readers ends the read at the first failed lookup or short job.
 */
#include "agent/settings/scheduler_file.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/install_path.h"
#include "common/log.h"
#include "common/xmlutils.h"

namespace zlv {
namespace {

constexpr const char* kSchedulerFile = "conf\\Scheduler.xml";
constexpr const char* kReaderCatch = "#36\tCode:%s";

// Name, Description and EnabledFlag come first in a job.
constexpr std::size_t kJobHeadChildren = 3;
// A job's fourth and fifth children stand for its two blocks.
constexpr std::size_t kJobBlocks = 2;
// The schedule block's fourth child stands for the frequency list.
constexpr std::size_t kFrequencyChild = 3;
// Path and the three texts of a program.
constexpr std::size_t kProgramChildren = 1 + kRunTaskTexts;

constexpr std::array<const char*, 8> kWeekEntryNames = {"JobStart", "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, kFrequencyEntries> kMonthEntryNames = {
    "JobStart", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How a block read ended early.
enum class Stop { kNone, kStepFailed, kShortJob };

// Counts come from the record as signed numbers. Cutting them here, -1 to 0 and 12 to 10 at a
// limit of 10, keeps a negative one from turning into a huge unsigned loop bound.
std::size_t Clamp(std::int32_t count, std::size_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int32_t>(count, 0, static_cast<std::int32_t>(limit)));
}

class Reader {
 public:
  Reader(XmlDoc& doc, SchedulerSettings& record) : doc_(doc), record_(record) {}

  // True when the document held more programs or entries than the record has room for.
  bool overLimit() const { return overLimit_; }

  // Works by number, not by place: index 1 looks for `Job_2` wherever it stands. If the root's
  // children are `Job_1` and `Job_3`, the second lookup gives an empty list and the result is
  // kShortJob.
  Stop ReadJob(std::size_t i) {
    const int n = static_cast<int>(i + 1);
    const auto job = Select(platform::FormatC("//Job_%d/*", n));
    if (!job) return Stop::kStepFailed;
    if (job->size() < kJobHeadChildren) return Stop::kShortJob;
    record_.Name[i] = Text(*job, 0);
    record_.Description[i] = Text(*job, 1);
    record_.EnabledFlag[i] = Text(*job, 2);
    // The unsigned subtraction relies on the size check above. Four children give one block, so
    // just the schedule is read; five or more give both.
    const std::size_t blocks = std::min(job->size() - kJobHeadChildren, kJobBlocks);
    for (std::size_t k = 0; k < blocks; ++k) {
      const Stop stop = k == 0 ? ReadSchedule(i, n) : ReadAction(i, n);
      if (stop != Stop::kNone) return stop;
    }
    return Stop::kNone;
  }

 private:
  // No value means the query itself failed and ends the read; an empty set is a valid answer,
  // which the block readers take as nothing to copy. `*` matches elements, so the file's
  // indentation does not shift positions.
  std::optional<pugi::xpath_node_set> Select(const std::string& pattern) {
    auto nodes = SelectNodes(doc_, pattern);
    if (!nodes) LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
    return nodes;
  }

  static std::u16string Text(const pugi::xpath_node_set& nodes, std::size_t i) { return NodeText16(nodes[i].node()); }

  // Keeps `count` within `limit`, noting that the document held more.
  std::size_t Bounded(std::size_t count, std::size_t limit) {
    if (count > limit) overLimit_ = true;
    return std::min(count, limit);
  }

  // Absent leaves keep the record's present text, and with fewer than four children the frequency
  // count stays as it was. A cleared record is therefore needed to start from.
  Stop ReadSchedule(std::size_t i, int n) {
    const auto block = Select(platform::FormatC("//Schedule_%d/*", n));
    if (!block) return Stop::kStepFailed;
    if (block->size() > 0) record_.StartTime[i] = Text(*block, 0);
    if (block->size() > 1) record_.StartDate[i] = Text(*block, 1);
    if (block->size() > 2) record_.EndDate[i] = Text(*block, 2);
    if (block->size() > kFrequencyChild) {
      const auto entries = Select(platform::FormatC("//Frequency_%d/*", n));
      if (!entries) return Stop::kStepFailed;
      const std::size_t count = Bounded(entries->size(), kFrequencyEntries);
      record_.FrequencyCount[i] = static_cast<std::int32_t>(count);
      for (std::size_t j = 0; j < count; ++j) record_.Frequency[i][j] = Text(*entries, j);
    }
    return Stop::kNone;
  }

  // The actions may come in any order or be absent, because a child is recognised by its name. The
  // test is for a substring since block names carry the job number, as in `PowerOff_3`.
  Stop ReadAction(std::size_t i, int n) {
    const auto block = Select(platform::FormatC("//Action_%d/*", n));
    if (!block) return Stop::kStepFailed;
    for (const auto& item : *block) {
      const XmlNode child = item.node();
      const char* name = child.name();
      // Case-sensitive words, tested in this order; the first found decides.
      if (std::strstr(name, "PowerOn") != nullptr) {
        record_.PowerOn[i] = NodeText16(child);
      } else if (std::strstr(name, "ApplyScheme") != nullptr) {
        record_.ApplyScheme[i] = NodeText16(child);
      } else if (std::strstr(name, "PowerOff") != nullptr) {
        const auto leaves = Select(platform::FormatC("//PowerOff_%d/*", n));
        if (!leaves) return Stop::kStepFailed;
        if (leaves->size() > 0) record_.PowerOffType[i] = Text(*leaves, 0);
        if (leaves->size() > 1) record_.idlefor[i] = Text(*leaves, 1);
        if (leaves->size() > 2) record_.appsensor[i] = Text(*leaves, 2);
      } else if (std::strstr(name, "RunTask") != nullptr) {
        const Stop stop = ReadPrograms(i, n);
        if (stop != Stop::kNone) return stop;
      }
    }
    return Stop::kNone;
  }

  // Looks up programs by number as ReadJob does jobs, but a missing `APP_<n><p>` gives an empty
  // list and leaves that program's texts unchanged instead of ending the read.
  Stop ReadPrograms(std::size_t i, int n) {
    const auto programs = Select(platform::FormatC("//RunTask_%d/*", n));
    if (!programs) return Stop::kStepFailed;
    const std::size_t count = Bounded(programs->size(), kMaxJobPrograms);
    record_.RunTaskCount[i] = static_cast<std::int32_t>(count);
    for (std::size_t p = 0; p < count; ++p) {
      // The two numbers run together without a separator. The name stays unambiguous because a
      // program number is at most 7, one digit: `APP_101` is job 10, program 1.
      const auto leaves = Select(platform::FormatC("//APP_%d%d/*", n, static_cast<int>(p + 1)));
      if (!leaves) return Stop::kStepFailed;
      const std::size_t used = std::min(leaves->size(), kProgramChildren);
      if (used > 0) record_.Path[i][p] = Text(*leaves, 0);
      // Leaf 0 is the path, so leaf t lands in text t - 1: leaf 3, the last one taken, becomes
      // index 2.
      for (std::size_t t = 1; t < used; ++t) record_.RunTaskTexts[i][p][t - 1] = Text(*leaves, t);
    }
    return Stop::kNone;
  }

  XmlDoc& doc_;
  SchedulerSettings& record_;
  bool overLimit_ = false;
};

// Builds one Job_<n> with the file's own indentation between its elements.
void WriteJob(XmlNode parent, const SchedulerSettings& r, std::size_t i) {
  const int n = static_cast<int>(i + 1);
  AddWhiteSpaceToNode(parent, kWsNewline);
  XmlNode job = AppendChild(parent, platform::FormatC("Job_%d", n));
  if (!job) throw std::runtime_error("job element");
  AddSubElementIndent2(job, "Name", r.Name[i].view());
  AddSubElementIndent2(job, "Description", r.Description[i].view());
  AddSubElementIndent2(job, "EnabledFlag", r.EnabledFlag[i].view());

  AddWhiteSpaceToNode(job, kWsIndent1);
  XmlNode schedule = AppendChild(job, platform::FormatC("Schedule_%d", n));
  AddSubElementIndent2(schedule, "StartTime", r.StartTime[i].view());
  AddSubElementIndent2(schedule, "StartDate", r.StartDate[i].view());
  AddSubElementIndent2(schedule, "EndDate", r.EndDate[i].view());
  AddWhiteSpaceToNode(schedule, kWsIndent2);
  XmlNode frequency = AppendChild(schedule, platform::FormatC("Frequency_%d", n));
  const std::size_t entries = Clamp(r.FrequencyCount[i], kFrequencyEntries);
  // The names follow the count alone: up to 8 entries are week days.
  for (std::size_t j = 0; j < entries; ++j) {
    // With 8 entries index 1 is `Sun`; with 9 it is `Jan`. ReadSchedule ignores these names and
    // goes by position.
    const char* name = entries <= kWeekEntryNames.size() ? kWeekEntryNames[j] : kMonthEntryNames[j];
    AddSubElementIndent3(frequency, name, r.Frequency[i][j].view());
  }
  AddWhiteSpaceToNode(frequency, kWsIndent2);
  AddWhiteSpaceToNode(schedule, kWsIndent1);

  AddWhiteSpaceToNode(job, kWsIndent1);
  XmlNode action = AppendChild(job, platform::FormatC("Action_%d", n));
  // An action may be left out because ReadAction matches by name, not by position.
  if (!r.PowerOn[i].empty()) AddSubElementIndent2(action, "PowerOn", r.PowerOn[i].view());
  if (!r.ApplyScheme[i].empty()) AddSubElementIndent2(action, "ApplyScheme", r.ApplyScheme[i].view());
  if (!r.PowerOffType[i].empty()) {
    AddWhiteSpaceToNode(action, kWsIndent2);
    XmlNode powerOff = AppendChild(action, platform::FormatC("PowerOff_%d", n));
    // Once a type is set, all three leaves are written, empty or not: dropping an empty `idlefor`
    // would make `appsensor` be read in its place.
    AddSubElementIndent3(powerOff, "type", r.PowerOffType[i].view());
    AddSubElementIndent3(powerOff, "idlefor", r.idlefor[i].view());
    AddSubElementIndent3(powerOff, "appsensor", r.appsensor[i].view());
    AddWhiteSpaceToNode(powerOff, kWsIndent2);
  }
  const std::size_t programs = Clamp(r.RunTaskCount[i], kMaxJobPrograms);
  if (programs > 0) {
    AddWhiteSpaceToNode(action, kWsIndent2);
    XmlNode runTask = AppendChild(action, platform::FormatC("RunTask_%d", n));
    for (std::size_t p = 0; p < programs; ++p) {
      AddWhiteSpaceToNode(runTask, kWsIndent2);
      XmlNode app = AppendChild(runTask, platform::FormatC("APP_%d%d", n, static_cast<int>(p + 1)));
      AddSubElementIndent3(app, "Path", r.Path[i][p].view());
      // This order mirrors the text indexes 0, 1 and 2, which ReadPrograms derives from the leaf
      // positions.
      AddSubElementIndent3(app, "Parameters", r.RunTaskTexts[i][p][kRunParameters].view());
      AddSubElementIndent3(app, "RDelay", r.RunTaskTexts[i][p][kRunRDelay].view());
      AddSubElementIndent3(app, "REndTime", r.RunTaskTexts[i][p][kRunREndTime].view());
      AddWhiteSpaceToNode(app, kWsIndent2);
    }
    AddWhiteSpaceToNode(runTask, kWsIndent2);
  }
  AddWhiteSpaceToNode(action, kWsIndent1);
  AddWhiteSpaceToNode(job, kWsNewline);
}

}  // namespace

// After loading, both modes share one path; the mode decides the source, the root pattern and
// whether an over-full document is refused. The success reply is built last, after the checks that
// can still end the read.
ReadOutcome XMLSchedulerParse(std::u16string_view requestText, std::u16string& reply, SchedulerSettings& record,
                              int mode, const ConsoleRequest& request) {
  TraceScope trace("XMLSchedulerParse");
  return Guarded(kReaderCatch, ReadOutcome::kException, [&] {
    auto doc = CreateDom();
    if (!doc) return ReadOutcome::kNoDocument;
    const bool fromRequest = mode == kModeRequest;
    const std::filesystem::path file = fromRequest ? std::filesystem::path() : InstallFile(kSchedulerFile);
    if (const auto failed =
            LoadSettingsDocument(*doc, requestText, mode, file, "failed to load SchedulerXML", reply, request))
      return *failed;
    // Just the size of this list is used, the jobs themselves being found by number. A root
    // without children gives zero jobs and a success reply.
    const auto jobs = SelectNodes(*doc, fromRequest ? "//details/*" : "//SchedulerSettings/*");
    if (!jobs) {
      LogError("ErrorNo:123\tCode:%s", "Error while calling selectNodes ");
      return MismatchReply(reply, request, ReadOutcome::kNoNodeList);
    }

    Reader reader(*doc, record);
    const std::size_t count = std::min(jobs->size(), kMaxJobs);
    // Stored ahead of the loop: after an early stop it still gives the jobs found, capped at 10,
    // not those completed.
    record.JobCount = static_cast<std::int32_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      switch (reader.ReadJob(i)) {
        case Stop::kNone:
          break;
        case Stop::kStepFailed:
          return ReadOutcome::kStepFailed;
        case Stop::kShortJob:
          // A missing job or one without its three leading children ends the
          // read as an exception would: no reply, so a request is not taken.
          LogCatch(kReaderCatch);
          return ReadOutcome::kException;
      }
    }
    // Jobs, programs or entries beyond the record's room: a request is refused
    // whole rather than stored in part; a file is used as far as it fits.
    if (fromRequest && (jobs->size() > kMaxJobs || reader.overLimit()))
      return MismatchReply(reply, request, ReadOutcome::kNotParsed);
    CreateSuccessXml(reply, 0, request);
    return ReadOutcome::kRead;
  });
}

// Builds the whole tree first and lets it out in the last step, by a save or by moving the
// serialized text into `output`. That is how a failure midway leaves the earlier contents in
// place.
bool CreateSchedulerSettings(const SchedulerSettings& record, int mode, std::u16string& output,
                             const ConsoleRequest& request) {
  TraceScope trace("CreateSchedulerSettings");
  return Guarded("#44\tCode:%s", false, [&] {
    auto doc = CreateDom();
    if (!doc) return false;
    XmlNode parent;
    if (mode == kModeFile) {
      if (!AddDeclaration(*doc)) return false;
      parent = doc->append_child("SchedulerSettings");
      if (!parent) {
        ZLV_HRCALL_FAILED("createelement", "pXMLDom->createElement(L\"SchedulerSettings\", &pRoot)");
        return false;
      }
    } else {
      parent = BeginDataReply(*doc, request);
      if (!parent) return false;
    }
    const std::size_t jobs = Clamp(record.JobCount, kMaxJobs);
    for (std::size_t i = 0; i < jobs; ++i) WriteJob(parent, record, i);
    AddWhiteSpaceToNode(parent, kWsNewline);

    if (mode == kModeFile) {
      if (!SaveXml(*doc, InstallFile(kSchedulerFile))) {
        ZLV_HRCALL_FAILED("save", "pXMLDom->save(var)");
        return false;
      }
      return true;
    }
    // The reply closes `response` with "\n" and the root with "\n\t", unlike
    // the other data replies; the console reads it by its elements alone.
    XmlNode response = parent.parent();
    AddWhiteSpaceToNode(response, kWsNewline);
    AddWhiteSpaceToNode(response.parent(), kWsIndent1);
    auto text = SerializeXml(*doc);
    if (!text) return false;
    output = std::move(*text);
    return true;
  });
}

}  // namespace zlv
