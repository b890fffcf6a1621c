// SPDX-License-Identifier: MIT
// The three standard streams, open whatever the program was started with.
#ifndef VYRTCP_STANDARD_STREAMS_H
#define VYRTCP_STANDARD_STREAMS_H

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (standard
// input at end of file, output going nowhere), so that nothing the program
// opens later takes their place. Called first thing in main().
void open_standard_streams();

#endif
