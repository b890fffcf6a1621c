// SPDX-License-Identifier: MIT
// The programs' two arguments, --help and --version; everything else about
// them is compiled in.
#ifndef VYRTCP_ARGUMENTS_H
#define VYRTCP_ARGUMENTS_H

// With no argument, returns -1: the program runs as it always has. Otherwise
// it answers --help (the usage line, then `about`, then the options) or
// --version on standard output and returns 0, or names the argument it does
// not know in one line on standard error and returns 2. The program then ends
// with that status, having started nothing.
int answer_arguments(int argc, char** argv, const char* about);

#endif
