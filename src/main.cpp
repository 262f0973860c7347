#include "cli/cli.h"

int main(int argc, char** argv) { return mirelock::cli::Execute(argc, argv); }
