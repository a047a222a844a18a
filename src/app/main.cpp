/*
 * Hands control to kest::Main::main and exits with its status.
 */
#include "app/kest_main.h"

int main() { return kest::Main::main(); }
