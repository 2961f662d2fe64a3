// The console pause: while it runs the idle policy takes no action.
// TimeToadd computes and stores the pause's end ("var15" under the product
// key, so that a pause survives a restart); PauseTimeExpire (worker slot 5)
// waits for that end and resumes; StartPause and ResumePause are what the
// console's pause and resume requests do.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace zlv {

// The pause text is cut to this many bytes.
inline constexpr std::size_t kPauseTextBytes = 99;
// A pause that has no time left still waits this long, so that its thread
// always passes through the wait.
inline constexpr std::chrono::milliseconds kNoPauseWait{5};

// ---------------------------------------------------------------------------
// Pure parts

// The hours of a pause: the decimal number at the start of `duration` (after
// blanks), its low 16 bits; 0 when it is no number or negative.
std::uint16_t PauseHours(std::u16string_view duration);

// The end of a pause of `duration` hours begun at `now` (seconds kept,
// milliseconds dropped; days, months and years roll over), and the "var15"
// text: the end as "%Y/%m/%d  %H:%M:%S", a blank, the duration as given.
struct PausePlan {
  platform::LocalTime end;
  std::string var15;
};
PausePlan PlanPause(const platform::LocalTime& now, std::u16string_view duration);

// How long the expiry waits for a pause ending `secondsLeft` from now: that
// many seconds in 64-bit milliseconds (no pause is too long to wait for);
// kNoPauseWait when no time is left.
std::chrono::milliseconds PauseWait(std::int64_t secondsLeft);

// ---------------------------------------------------------------------------
// Routines

// Stores the end of a pause of `duration` hours from now in `end`, in the
// held pause (PauseEnd and its duration text) and in "var15"; a product key
// that cannot be opened keeps the pause for this run only. "#23" on a
// failure inside.
void TimeToadd(std::u16string_view duration, platform::LocalTime& end);

// The expiry thread of the pause held now (the start-up's): waits until the
// pause's end or PauseEndEvent; at the end PauseEnd now, "var15" empty,
// NotPaused 1 and "ZelvaneResumed" (when paused), unless another pause or a
// resume came meanwhile. Resets PauseEndEvent before it ends. "#22" on a
// failure inside.
void PauseTimeExpire();

// Each pause and each resume takes the next generation; an expiry thread
// ends only the pause of the generation it was started for.
std::uint64_t PauseGeneration();
// The expiry's end of the pause of `generation`, checked and written in one
// step: nothing when another pause or a resume came since; else PauseEnd
// now, "var15" empty, NotPaused 1, and whether a pause was running.
std::optional<bool> EndPauseOf(std::uint64_t generation);

// The pause request: wakes a running expiry thread (PauseEndEvent), waits
// for it to end, resets the event, then (a new generation) TimeToadd,
// NotPaused 0, "ZelvanePaused" and a new expiry thread for it. False when
// that thread could not be started.
bool StartPause(std::u16string_view duration);

// The resume request: ends the pause now (as its expiry would, a new
// generation) and wakes the expiry thread.
void ResumePause();

}  // namespace zlv
