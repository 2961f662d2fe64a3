// HwSwitch64.exe: see hwswitch.h.

#include "hwswitch/hwswitch.h"

// argv + argc leaves out the null pointer that ends argv.
int main(int argc, char** argv) {
  return hwswitch::Run(std::vector<std::string>(argv, argv + argc), platform::SystemClock());
}
