// Zelvane Console: the desktop console of the suite.
#include "console/windows/console_app.h"

int main(int argc, char** argv) { return zlv::console::RunConsole(argc, argv); }
