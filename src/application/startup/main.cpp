/*
 * Hands the arguments and output streams to Startup::main and returns its status.
 */
#include <iostream>
#include "application/startup/startup.h"

int main(int argc, char** argv) { return Startup::main(argc, argv, std::cout, std::cerr); }
