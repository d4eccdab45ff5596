#include "app/frontEnd.h"
#include "engine/convert.h"

int main(int argc, char** argv) { return runFrontEnd(argc, argv, convertFile); }
