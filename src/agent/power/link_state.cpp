/*
 * Holds the agent's single LinkState, built on first use and shared by its callers.
 */
#include "agent/power/link_state.h"

namespace zlv {

LinkState& TheLinkState() {
  static LinkState state;
  return state;
}

}  // namespace zlv
