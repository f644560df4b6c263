/*
 * Hands the arguments to run_process; its result becomes the exit status.
 */
#include "src/app.hpp"

int main(int argc, char** argv) { return kavo::run_process(argc, argv); }
