// Program entry of lumatic.
#include "lumatic.h"

int main(int argc, char** argv) { return lumaticMain(argc, argv); }
