/*
 * Hands the process's arguments to run, whose result becomes the exit status.
 */
#include "app/shell/run.h"

int main(int argc, char** argv) { return lumetto::app::run(argc, argv); }
