#include "engine/convert.h"
bool filterLoaded = false;
void setThreadCount(int) {}
int convertFile(const char*, const char*, int32_t, int32_t, int32_t) { return -1; }
