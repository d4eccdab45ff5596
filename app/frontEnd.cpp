#include "app/frontEnd.h"
int runFrontEnd(int, char**, ConvertFunction) { return 0; }
