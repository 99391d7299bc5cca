#include "app/program_entry.h"

int runServerProgram(int, char**) { return 1; }
