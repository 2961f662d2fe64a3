// Back to the state of a fresh process: every process-wide record of the
// agent, layer by layer, so that a test starts clean or simulates a restart.
#pragma once

namespace zlv {

// Clears the agent's records, hooks and fault switches, and the platform's
// fault switches; the workers' routines and the seams are the real ones again.
// Run it only while no agent thread runs. What a test installs for itself (the
// clock, the log sink, the exit hook, the machine sources) it removes itself.
// A new process-wide record gets its line here, in the order of the layers.
void ResetAgentState();

}  // namespace zlv
