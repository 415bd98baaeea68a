/*
 * Starts the program; the process exits with run_application's result.
 */
#include "lib/run.h"

int main(int argc, char** argv) { return zorvex::run_application(argc, argv); }
