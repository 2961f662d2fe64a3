// The machine's power transitions one at a time. On real hardware every
// thread stops while the machine is suspended, so nothing else can begin a
// suspend, hibernate or shutdown meanwhile; the emulated machine keeps its
// threads running, and without this gate the idle ladder could start a
// stand-by while a scheduled one "sleeps", booking both in the day file.
//
// Whoever suspends, hibernates or shuts the machine down on its own decision
// (the idle stand-by and hibernate, the scheduler's power-off, the console's
// power requests, shutdownsys) holds a PowerTransition from its decision to
// its clean-up after the resume. A second one waits for that, then decides
// again: one decided on idle minutes or a scheduler pass gives up (its next
// minute or pass decides afresh on a machine that has just resumed); one the
// user asked for goes on. The bookkeeping of a suspend that the service
// reports is not gated: the machine is already on its way.
#pragma once

namespace zlv {

class PowerTransition {
 public:
  // Waits while a transition of another thread runs; a thread that already
  // holds one enters again at once.
  PowerTransition();
  ~PowerTransition();
  PowerTransition(const PowerTransition&) = delete;
  PowerTransition& operator=(const PowerTransition&) = delete;

  // True when this one had to wait for another transition: the machine was
  // suspended or went down since the caller decided.
  bool waited() const { return waited_; }

 private:
  bool waited_ = false;
};

// Threads that wait at the gate now (tests wait for a waiter).
int PowerTransitionsWaiting();

}  // namespace zlv
